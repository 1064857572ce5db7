/*
 * Runs a callable on a POSIX thread: Start moves it to the heap, run takes it over on the new
 * thread, and Join, which the destructor also calls, waits for the end.
 */
#include "platform/NativeThread.h"

#include <pthread.h>

#include <cstring>
#include <string>
#include <utility>

namespace raziviz::platform {

struct NativeThread::Impl {
  pthread_t handle{};
  bool joined = false;
};

namespace {

void* run(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<NativeThread>> NativeThread::Start(std::function<void()> fn, std::size_t stackSize) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return Error{std::string("cannot start a thread: ") + std::strerror(rc)};
  // A size the system refuses leaves the default in the attributes, and the thread still starts.
  if (stackSize != 0) (void)pthread_attr_setstacksize(&attr, stackSize);
  auto impl = std::make_unique<Impl>();
  // On the heap because the new thread may first read it after Start has returned.
  auto* arg = new std::function<void()>(std::move(fn));
  const int rc = pthread_create(&impl->handle, &attr, run, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread exists to run and free the callable, so it is freed here.
    delete arg;
    return Error{std::string("cannot start a thread: ") + std::strerror(rc)};
  }
  return std::unique_ptr<NativeThread>(new NativeThread(std::move(impl)));
}

NativeThread::NativeThread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NativeThread::~NativeThread() { Join(); }

void NativeThread::Join() {
  if (impl_->joined) return;
  // A pthread handle may be joined only once; the flag turns the destructor's call after an
  // explicit Join into a no-op.
  impl_->joined = true;
  pthread_join(impl_->handle, nullptr);
}

bool NativeThread::IsCurrent() const { return pthread_equal(impl_->handle, pthread_self()) != 0; }

}  // namespace raziviz::platform
