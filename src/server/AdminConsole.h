#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Result.h"

namespace raziviz::server {

// AdminConsole reads command lines from standard input on a thread of its
// own and hands each to OnLine. The end of the input only ends the reading
// (a server started with its input closed keeps running).
class AdminConsole {
 public:
  using OnLine = std::function<void(const std::string& line)>;
  static Result<std::unique_ptr<AdminConsole>> Start(OnLine onLine);
  // Stops reading (even in the middle of a blocked read) and joins.
  ~AdminConsole();
  AdminConsole(const AdminConsole&) = delete;
  AdminConsole& operator=(const AdminConsole&) = delete;

 private:
  AdminConsole(OnLine onLine, int wakeRead, int wakeWrite);
  void loop();

  const OnLine onLine_;
  // wakeRead_/wakeWrite_ are a pipe whose write end the destructor closes,
  // waking the reader's poll.
  const int wakeRead_;
  int wakeWrite_;
  // thread_ is declared last: it uses everything above.
  std::thread thread_;
};

}  // namespace raziviz::server
