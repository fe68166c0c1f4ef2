// Start-up of the korvane service: settings and stores, the recovery, the
// signal watcher, the HTTP engine with the route table, then serving until
// the listener fails. There is no orderly shutdown of its own.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "configs/configs.h"
#include "cron/scheduler.h"
#include "db/write_queue.h"
#include "jobs.h"
#include "logs/logs.h"
#include "router/engine.h"
#include "routes.h"
#include "tools/hidden_agents.h"
#include "tools/settings_check.h"
#include "utils/utils.h"
#include "wechat_jssdk/wechat.h"

namespace korvane::app {
namespace {

// Every signal the process may take over, i.e. all but those that report a
// fault of the thread itself (which must keep their default effect).
sigset_t CatchableSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&set, fault);
  return set;
}

// Takes the first signal of any kind, logs it and ends. Later signals stay
// blocked and pending, so interrupt, terminate and hang-up never end the
// process.
void WatchSignals(sigset_t set) {
  int signal_number = 0;
  if (sigwait(&set, &signal_number) == 0) logs::Info("收到信号:", strsignal(signal_number));
}

// Each open connection takes a descriptor: the soft limit (often 1,024) is
// raised to the hard one, against which the connection limit is set.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Memory freed after a burst of large request bodies goes back to the
// system. Blocks of a megabyte and more are mapped on their own and
// unmapped when freed: left to itself, the allocator raises that bound to
// the largest block freed so far and keeps such blocks in heaps it seldom
// returns. One arena per core, not eight, keeps what is freed in fewer
// heaps.
void BoundAllocator() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
}

router::EngineOptions ServerOptions(const configs::Http& http) {
  router::EngineOptions o;
  o.workers = static_cast<int>(http.Workers);
  o.max_threads = static_cast<int>(http.MaxThreads);
  o.queue = static_cast<size_t>(http.Queue);
  o.max_connections = static_cast<int>(http.MaxConnections);
  o.header_timeout = std::chrono::seconds(http.HeaderTimeout);
  o.body_timeout = std::chrono::seconds(http.BodyTimeout);
  o.idle_timeout = std::chrono::seconds(http.IdleTimeout);
  o.write_timeout = std::chrono::seconds(http.WriteTimeout);
  o.max_header_bytes = static_cast<size_t>(http.MaxHeaderBytes);
  o.max_body_bytes = static_cast<size_t>(http.MaxBodyBytes);
  o.max_body_memory = static_cast<size_t>(http.MaxBodyMemory);
  return o;
}

// Returns only when the listener cannot be had or fails.
Status Serve() {
  std::thread(WatchSignals, CatchableSignals()).detach();

  // Lives as long as the process: jobs run until it ends.
  static cron::Scheduler scheduler;
  auto conf = configs::Conf();
  RegisterConfiguredJobs(scheduler, conf->Nocorn, conf->Brand);
  scheduler.Start();

  router::Engine engine(ServerOptions(conf->Http));
  RegisterRoutes(engine);
  return engine.Run(configs::P());
}

}  // namespace
}  // namespace korvane::app

int main(int /*argc*/, char** argv) {
  using namespace korvane;
  app::BoundAllocator();
  app::RaiseDescriptorLimit();
  // Blocked before any thread exists, so every thread inherits the mask and
  // only the watcher ever takes these signals.
  const sigset_t caught = app::CatchableSignals();
  pthread_sigmask(SIG_BLOCK, &caught, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  utils::SetProgramPath(argv[0]);
  db::StartWriteQueue();

  if (Status st = configs::Init(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return EXIT_FAILURE;
  }
  if (const std::string& file = configs::Conf()->HiddenAgentsFile; !file.empty()) {
    if (Status st = tools::LoadHiddenAgents(file); !st.ok()) {
      std::fprintf(stderr, "hidden agents: %s\n", st.message().c_str());
      return EXIT_FAILURE;
    }
  }
  tools::WarnUnusableSettings(*configs::Conf());
  wechat_jssdk::InitWx();

  try {
    // A port that cannot be bound (another instance holds it) ends the
    // start-up with its reason and a failure status.
    if (Status st = app::Serve(); !st.ok()) {
      logs::Error("serve:", st);
      logs::detail::Drain();
      return EXIT_FAILURE;
    }
  } catch (const std::exception& e) {
    logs::Info("收到错误:", e.what());
  } catch (...) {
    logs::Info("收到错误:", "unknown failure");
  }
  return EXIT_SUCCESS;
}
