// velmora-release: the update signing key and the signatures of update packages.
//   velmora-release keygen [--unencrypted] SECRET_KEY_FILE PUBLIC_KEY_FILE
//   velmora-release pubkey PUBLIC_KEY_FILE
//   velmora-release sign SECRET_KEY_FILE PACKAGE [TRUSTED_COMMENT]
// keygen and pubkey print the public key as the build wants it
// (-DVELMORA_UPDATE_PUBKEY=...); sign writes PACKAGE.minisig and prints the
// text of the release record's "signature". The secret key is protected by a
// password, asked on the terminal (or read as one line from standard input
// when there is no terminal), unless --unencrypted.
#include "release/minisign_sign.h"

#include "util/private_files.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using namespace velmora;

int usage() {
  std::cerr << "usage : velmora-release keygen [--unencrypted] CLE_SECRETE CLE_PUBLIQUE\n"
               "        velmora-release pubkey CLE_PUBLIQUE\n"
               "        velmora-release sign CLE_SECRETE PAQUET [COMMENTAIRE_DE_CONFIANCE]\n";
  return 2;
}

// One line, without echo when it comes from the terminal.
std::string ask_password(const char* prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  std::string line;
  if (tty < 0) {
    std::getline(std::cin, line);
    return line;
  }
  (void)!::write(tty, prompt, std::strlen(prompt));
  termios before{};
  const bool quiet = ::tcgetattr(tty, &before) == 0;
  if (quiet) {
    termios silent = before;
    silent.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &silent);
  }
  char c = 0;
  while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
  if (quiet) ::tcsetattr(tty, TCSAFLUSH, &before);
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  return line;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Never replaces an existing file (a key is not overwritten by mistake).
bool write_new_file(const std::string& path, const std::string& data, bool secret) {
  const int fd = secret ? open_new_private_file(AT_FDCWD, path.c_str())
                        : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    return false;
  }
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
  if (!ok) std::perror(path.c_str());
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "keygen" && (argc == 4 || (argc == 5 && std::string(argv[2]) == "--unencrypted"))) {
    const bool encrypted = argc == 4;
    const char* secret_path = argv[argc - 2];
    const char* public_path = argv[argc - 1];
    release::KeyProtection protection;
    if (encrypted) {
      protection.password = ask_password("Mot de passe de la clé secrète : ");
      if (protection.password.empty()) {
        std::cerr << "mot de passe vide : choisissez-en un, ou --unencrypted\n";
        return 1;
      }
      if (ask_password("Le même, encore une fois : ") != protection.password) {
        std::cerr << "les deux mots de passe diffèrent\n";
        return 1;
      }
    }
    auto keys = release::generate_key_pair();
    if (!write_new_file(secret_path, release::secret_key_file(keys, protection), true)) return 1;
    if (!write_new_file(public_path, release::public_key_file(keys), false)) return 1;
    std::cout << release::public_key_text(keys) << "\n";
    return 0;
  }
  if (command == "pubkey" && argc == 3) {
    std::string text;
    if (!read_file(argv[2], text)) {
      std::perror(argv[2]);
      return 1;
    }
    auto key = update::parse_public_key_file(text);
    if (!key) {
      std::cerr << key.error() << "\n";
      return 1;
    }
    std::cout << update::to_base64(text) << "\n";
    return 0;
  }
  if (command == "sign" && (argc == 4 || argc == 5)) {
    std::string secret, package;
    if (!read_file(argv[2], secret)) {
      std::perror(argv[2]);
      return 1;
    }
    if (!read_file(argv[3], package)) {
      std::perror(argv[3]);
      return 1;
    }
    std::string password;
    if (release::secret_key_is_encrypted(secret)) password = ask_password("Mot de passe de la clé secrète : ");
    auto keys = release::parse_secret_key_file(secret, password);
    if (!keys) {
      std::cerr << keys.error() << "\n";
      return 1;
    }
    release::SignOptions options;
    const std::string name = std::string(argv[3]).substr(std::string(argv[3]).find_last_of('/') + 1);
    options.trusted_comment = argc == 5 ? argv[4] : "timestamp:" + std::to_string(::time(nullptr)) + "\tfile:" + name;
    auto signature = release::sign(package, *keys, options);
    const std::string out = std::string(argv[3]) + ".minisig";
    ::unlink(out.c_str());
    if (!write_new_file(out, signature, false)) return 1;
    std::cout << update::to_base64(signature) << "\n";
    return 0;
  }
  return usage();
}
