// Compiled by scripts/clang-check.sh with clang's thread-safety analysis,
// which must find the fault on every line marked "expected": the proof that
// the annotations of platform/Mutex.h are seen (and not empty macros). It is
// never built into a program.

#include "platform/Mutex.h"

namespace {

using raziviz::platform::CondVar;
using raziviz::platform::Mutex;
using raziviz::platform::MutexLock;

class Account {
 public:
  void Deposit(int n) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    balance_ += n;
    changed_.NotifyAll();
  }
  void Unguarded() { balance_ = 0; }  // expected: writing without the lock
  void Released() {
    MutexLock lock(mu_);
    lock.Unlock();
    ++balance_;  // expected: written after the lock was given back
  }
  void WaitUnannotated() {
    MutexLock lock(mu_);
    changed_.Wait(lock, [this] { return balance_ > 0; });  // expected: predicate without REQUIRES
  }
  void WaitAnnotated() {
    MutexLock lock(mu_);
    changed_.Wait(lock, [this]() REQUIRES(mu_) { return balance_ > 0; });
  }
  void Reentered() {
    MutexLock lock(mu_);
    Deposit(1);  // expected: calling an EXCLUDES function with the lock held
  }
  int Peek() REQUIRES(mu_) { return balance_; }
  int PeekUnlocked() { return Peek(); }  // expected: calling a REQUIRES function without it

 private:
  Mutex mu_;
  CondVar changed_;
  int balance_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Account a;
  a.Deposit(1);
  a.Unguarded();
  a.Released();
  a.WaitUnannotated();
  a.WaitAnnotated();
  a.Reentered();
  return a.PeekUnlocked();
}
