/*
 * Measures the calling thread's stack from its live pthread attributes.
 */
#include <pthread.h>

#include "platform/ThreadStackProbe.h"

namespace raziviz::platform {

std::size_t CurrentThreadStackSize() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  (void)pthread_attr_getstacksize(&attr, &size);
  // pthread_getattr_np may allocate inside attr; destroying it frees that.
  pthread_attr_destroy(&attr);
  return size;
}

}  // namespace raziviz::platform
