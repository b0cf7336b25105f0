#include "util/async.h"

#include "util/log.h"

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace velmora {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : blocking_(blocking_threads), guard_(asio::make_work_guard(io_)) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

namespace {

// The failure itself: the first of the exceptions an awaitable operator gathered.
std::exception_ptr first_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& e) {
    auto first = e.first_exception();
    return first ? first_failure(std::move(first)) : error;
  } catch (...) {
    return error;
  }
}

}  // namespace

bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(first_failure(error));
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void report_task_exception(const char* task_name, std::exception_ptr error) {
  if (!error || is_cancellation(error)) return;  // cancelled: not a fault
  try {
    std::rethrow_exception(first_failure(std::move(error)));
  } catch (const std::exception& e) {
    log::main()->error("tâche {} : {}", task_name, e.what());
  } catch (...) {
    log::main()->error("tâche {} : exception inconnue", task_name);
  }
}

void AbortHandle::abort() const {
  if (!state_) return;
  auto state = state_;
  asio::dispatch(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace velmora
