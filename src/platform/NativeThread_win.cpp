/*
 * Runs a callable on a std::thread and turns the exception of a failed start into an Error, so
 * callers see only a Result.
 */
#include "platform/NativeThread.h"

#include <system_error>
#include <thread>
#include <utility>

namespace raziviz::platform {

struct NativeThread::Impl {
  std::thread thread;
};

Result<std::unique_ptr<NativeThread>> NativeThread::Start(std::function<void()> fn, std::size_t /*stackSize*/) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->thread = std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Error{std::string("cannot start a thread: ") + e.what()};
  }
  return std::unique_ptr<NativeThread>(new NativeThread(std::move(impl)));
}

NativeThread::NativeThread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NativeThread::~NativeThread() { Join(); }

void NativeThread::Join() {
  // A joined thread is no longer joinable, so the destructor's call after an explicit Join does
  // nothing.
  if (impl_->thread.joinable()) impl_->thread.join();
}

// After Join the stored id is the empty one, which matches no running thread.
bool NativeThread::IsCurrent() const { return impl_->thread.get_id() == std::this_thread::get_id(); }

}  // namespace raziviz::platform
