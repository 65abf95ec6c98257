// The start-up lock: one start at a time per user, so two starts never fight
// over the ports. The lock is an exclusive lock on the first byte of
// <user cache dir>/Veldrin/startup/desktop.lock; the file's content is unused.
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "instance/instance.h"
#include "platform/fs.h"
#include "platform/instance.h"
#include "platform/paths.h"

namespace instance {

namespace {

constexpr std::chrono::milliseconds kLockRetry{50};

// Held by the release function; the first call unlocks and closes, later calls
// (also through copies of the function) find nothing left to do.
struct Held {
  std::mutex mu;
  std::unique_ptr<platform::LockFile> file;
};

base::Result<bool> tryLock(platform::LockFile& file) { return file.TryLock(); }

void unlock(Held& held) {
  std::unique_ptr<platform::LockFile> file;
  {
    std::lock_guard l(held.mu);
    file = std::move(held.file);
  }
  if (!file) return;
  file->Unlock();
  file.reset();
}

}  // namespace

base::Result<ReleaseFunc> Acquire(const base::Context& ctx) {
  auto dir = platform::StartupLockDir();
  if (!dir) return base::Fail(dir.error());
  return acquireAt(ctx, *dir);
}

base::Result<ReleaseFunc> acquireAt(const base::Context& ctx, const std::string& dir) {
  if (auto made = platform::MkdirAll(dir, 0700); !made) return base::Fail(made.error());
  auto file = platform::LockFile::Open(platform::Join(dir, "desktop.lock"));
  if (!file) return base::Fail(file.error());
  for (;;) {
    auto taken = tryLock(**file);
    if (!taken) return base::Fail(taken.error());  // the file closes with its owner
    if (*taken) {
      auto held = std::make_shared<Held>();
      held->file = std::move(*file);
      return ReleaseFunc([held] { unlock(*held); });
    }
    if (ctx.WaitFor(kLockRetry)) return base::Fail(*ctx.Err());
  }
}

}  // namespace instance
