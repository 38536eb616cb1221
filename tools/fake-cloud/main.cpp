// quelto-fake-cloud: a loopback stand-in for the maker's cloud service. The account base and
// the automation base are two HTTPS listeners whose certificate comes from a throwaway CA made
// at start (its PEM is written to --ca-file for the browser to trust); a plain-http control
// listener lets tests seed data, read the recorded requests and SMS codes, and script faults.
// Run it with --help for the options.

#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_write.h"
#include "base/clock.h"
#include "base/thread.h"
#include "tools/fake-cloud/fake_cloud.h"
#include "tools/tls-identity/tls_identity.h"

namespace fs = std::filesystem;
using quelto::tools::fake_cloud::Base;
using quelto::tools::fake_cloud::FakeCloud;

namespace {

// Printed to stdout for --help and to stderr by usage() when the command line is wrong.
constexpr const char* kHelp = R"(usage: quelto-fake-cloud --ca-file <file> --ports-file <file> [options]

  --ca-file <file>         the throwaway CA's PEM, for clients to trust (the certificate names
                           127.0.0.1 and localhost)
  --ports-file <file>      written once all three listen: {"account":"https://127.0.0.1:P",
                           "automation":"https://127.0.0.1:Q","control":"http://127.0.0.1:R"}
  --allow-origin <origin>  a browser origin allowed by CORS (repeatable); without one, any
                           http://127.0.0.1:<port> or http://localhost:<port>
  --mock-code              sign-in SMS replies carry the code as mock_code

Every SMS code is also written to standard error ("fake-cloud: sms code for <phone>: <code>")
and answered by GET /control/sms?phone=. Control API (JSON):
  POST /control/seed {"users":[{"phone","password","nickname","homeAccess","mijiaDeferred",
       "presets":[...],"mijia":[...],"tuya":[...],"preferences":{...},"contacts":[...],
       "backups":{...},"pcCommands":[{"id","text"}]}]}   (adds to a user of that phone)
  GET  /control/user?phone=P        everything stored for that user, acknowledgements included
  GET  /control/requests[?clear=1]  the requests received, in order; DELETE clears them
  POST /control/fault {"base":"account"|"automation","path":"/api/...","method","status",
       "delayMs","notJson","redirect","replyLost","times"}; DELETE /control/faults
  POST /control/options {"mockCode":bool}
  POST /control/mijia/report {"phone","did","siid","piid","value"}   a device's later report

All listeners end on SIGTERM or SIGINT.
)";

// Exit status 2 marks a bad command line, apart from 1 for failures while setting up.
int usage() {
  std::fputs(kHelp, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path ca_file;
  fs::path ports_file;
  std::vector<std::string> origins;
  bool mock_code = false;
  // Every option except --help and --mock-code consumes the next argument as its value; a
  // value-taking option at the end or an unknown option ends with usage(). For example,
  // "--allow-origin A --allow-origin B" gives two origins, and --help is honoured only if it comes
  // before any error.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--mock-code") {
      mock_code = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--ca-file") {
      ca_file = v;
    } else if (a == "--ports-file") {
      ports_file = v;
    } else if (a == "--allow-origin") {
      origins.push_back(v);
    } else {
      return usage();
    }
  }
  // Both files are required because a starter learns the ports and the CA only through them.
  if (ca_file.empty() || ports_file.empty()) return usage();

  // The stop signals are blocked before any thread starts, so every thread created later inherits
  // the mask and the signals reach only the sigwait below; otherwise a listener thread could take
  // one and the default action would end the process without stopping the servers.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // A failed identity exits 1 with the error's message.
  auto identity = quelto::tools::make_tls_identity();
  if (!identity) {
    std::fprintf(stderr, "fake-cloud: %s\n", identity.error().message.c_str());
    return 1;
  }
  FakeCloud cloud(origins, mock_code);
  std::atomic<bool> stopping{false};

  // Both HTTPS listeners present the same leaf certificate and key, signed by the one throwaway
  // CA.
  httplib::SSLServer account(identity->leaf.get(), identity->leaf_key.get());
  httplib::SSLServer automation(identity->leaf.get(), identity->leaf_key.get());
  httplib::Server control;
  if (!account.is_valid() || !automation.is_valid()) {
    std::fprintf(stderr, "fake-cloud: cannot set up TLS\n");
    return 1;
  }
  // One handler covers GET, POST, PUT and OPTIONS on every path; base is captured by value so each
  // listener tags its own requests, while cloud and stopping are shared by reference and are
  // declared before the servers, so they outlive them.
  auto route = [&](httplib::Server& server, Base base) {
    auto handler = [&cloud, &stopping, base](const httplib::Request& req, httplib::Response& res) {
      cloud.serve(base, req, res, stopping);
    };
    server.Get(".*", handler).Post(".*", handler).Put(".*", handler).Options(".*", handler);
  };
  route(account, Base::Account);
  route(automation, Base::Automation);
  auto control_handler = [&cloud](const httplib::Request& req, httplib::Response& res) { cloud.control(req, res); };
  // The control listener also takes DELETE, which clears recorded requests and faults.
  control.Get(".*", control_handler).Post(".*", control_handler).Delete(".*", control_handler);

  // Binding to port 0 lets the system pick free ports; binding now, before any listener runs,
  // gives the real numbers for the ports file, and a non-positive result means the bind failed.
  const int account_port = account.bind_to_any_port("127.0.0.1");
  const int automation_port = automation.bind_to_any_port("127.0.0.1");
  const int control_port = control.bind_to_any_port("127.0.0.1");
  if (account_port <= 0 || automation_port <= 0 || control_port <= 0) {
    std::fprintf(stderr, "fake-cloud: cannot listen on 127.0.0.1\n");
    return 1;
  }
  const nlohmann::json ports = {{"account", "https://127.0.0.1:" + std::to_string(account_port)},
                                {"automation", "https://127.0.0.1:" + std::to_string(automation_port)},
                                {"control", "http://127.0.0.1:" + std::to_string(control_port)}};
  // The CA first: a starter waits for the ports file and then trusts the CA.
  for (const auto& [file, text] : {std::pair{ca_file, identity->ca_pem}, std::pair{ports_file, ports.dump() + "\n"}}) {
    // A failure on either file exits 1; because the CA comes first, a failure on the ports file
    // can leave a CA file with no ports file beside it.
    auto written = quelto::base::write_file_atomic(file, text);
    if (!written) {
      std::fprintf(stderr, "fake-cloud: cannot write %s: %s\n", file.c_str(), written.error().message.c_str());
      return 1;
    }
  }
  // The three addresses also go to stderr, for a person reading the log.
  std::fprintf(stderr, "fake-cloud: account %s, automation %s, control %s\n",
               ports["account"].get<std::string>().c_str(), ports["automation"].get<std::string>().c_str(),
               ports["control"].get<std::string>().c_str());

  // The waiter sleeps until SIGTERM or SIGINT, sets stopping so scripted delays end early, then
  // stops all three servers; stopping control is what returns the main thread from its listen
  // below.
  auto waiter = quelto::base::spawn_stoppable("signal-waiter", [&](quelto::base::StopToken) {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stopping = true;
    account.stop();
    automation.stop();
    control.stop();
  });
  if (!waiter) {
    std::fprintf(stderr, "fake-cloud: cannot start the signal thread: %s\n", waiter.error().message.c_str());
    return 1;
  }
  // The callback sends SIGTERM to the process itself. With the signal blocked everywhere, this
  // only wakes the waiter's sigwait, so the waiter can be stopped and joined even if no signal
  // ever came.
  waiter->on_stop([] { kill(getpid(), SIGTERM); });
  // The two HTTPS listeners get their own threads; control is served on the main thread.
  auto account_thread = quelto::base::spawn_named("account-listener", [&] { account.listen_after_bind(); });
  auto automation_thread = quelto::base::spawn_named("automation-listener", [&] { automation.listen_after_bind(); });
  if (!account_thread || !automation_thread) {
    std::fprintf(stderr, "fake-cloud: cannot start the listeners\n");
    return 1;
  }
  // This blocks until the control server is stopped, normally by the waiter after a signal.
  control.listen_after_bind();
  // Repeats the waiter's shutdown for the case where control's listen returned without a signal,
  // so the listener joins below cannot hang.
  stopping = true;
  account.stop();
  automation.stop();
  account_thread->join();
  automation_thread->join();
  quelto::base::RealClock clock;
  (void)waiter->stop_and_join_until(quelto::base::Clock::Instant::max(), clock);
  return 0;
}
