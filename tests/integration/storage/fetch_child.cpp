// Runs one fetch request in a process of its own, so that a test can kill it
// mid-transfer. Arguments: hub address, CA file, chosen folder, the request
// as JSON text. Prints "fini" when the request has ended.
#include "integration/storage/harness.h"

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 5) {
    std::cerr << "usage: fetch_child HUB_URL CA_FILE DOSSIER REQUEST_JSON\n";
    return 2;
  }
  std::ifstream ca_file(argv[2]);
  std::stringstream ca;
  ca << ca_file.rdbuf();
  try {
    storage::testing::Harness harness(argv[1], ca.str(), argv[3]);
    harness.request(Json::parse(argv[4]));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cout << "fini" << std::endl;
  return 0;
}
