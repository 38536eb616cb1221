/*
 * Builds the bridge script that the shell serves: a JSON configuration literal is put in front of
 * a fixed JavaScript body. The cloud bases come from environment variables when those are https,
 * and otherwise from built-in addresses. In the page, invoke posts a command to /ipc/invoke and
 * receives a call id in a 202 answer; the result then arrives as an ipc-reply event on the
 * /ipc/events stream. A reply that arrives before its id is known waits in the early map, and
 * other events go to listeners registered for their name or for "*".
 */
#include "shell/bridge_script.h"

#include <cstdlib>

#include "base/json/writer.h"
#include "base/log.h"

namespace quelto::shell {
namespace {

// Used whenever the environment does not supply an acceptable https value.
constexpr const char* kDefaultAccountBase = "https://account.narvelo.com";
constexpr const char* kDefaultAutomationBase = "https://automation.narvelo.com";

// The script after its configuration line. Plain ES2017, no modules: it must run before
// the front end's own scripts.
constexpr const char* kBridgeBody = R"JS(
  var TOKEN_KEY = "quelto.token";
  var OPENED_KEY = "quelto.opened";
  var listeners = new Map();
  var pending = new Map();
  var early = new Map();
  var streamReady = null;

  function token() {
    try { return sessionStorage.getItem(TOKEN_KEY) || ""; } catch (e) { return ""; }
  }

  function settle(reply) {
    if (!reply || typeof reply.callId !== "string") return;
    var waiter = pending.get(reply.callId);
    if (!waiter) { early.set(reply.callId, reply); return; }
    pending.delete(reply.callId);
    if (reply.ok) waiter.resolve(reply.result); else waiter.reject(reply.error);
  }

  function dispatch(name, payload) {
    if (name === "ipc-reply") settle(payload);
    [name, "*"].forEach(function (key) {
      var set = listeners.get(key);
      if (!set) return;
      set.forEach(function (cb) {
        try { cb({ event: name, payload: payload }); } catch (e) { console.error(e); }
      });
    });
  }

  function parseBlock(block) {
    var name = "message";
    var data = [];
    block.split("\n").forEach(function (line) {
      if (line === "" || line.charAt(0) === ":") return;
      var i = line.indexOf(":");
      var field = i < 0 ? line : line.slice(0, i);
      var value = i < 0 ? "" : line.slice(i + 1);
      if (value.charAt(0) === " ") value = value.slice(1);
      if (field === "event") name = value;
      else if (field === "data") data.push(value);
    });
    if (!data.length) return;
    var payload;
    try { payload = JSON.parse(data.join("\n")); } catch (e) { return; }
    dispatch(name, payload);
  }

  // Splits the stream's bytes into blocks (the text between blank lines), line ends as "\n".
  // Each chunk's text is looked at once and an unfinished block is kept in pieces, joined when
  // its blank line comes: a large event costs its size, not its size times its chunks. A
  // character, a "\r\n" or a blank line may be split across chunks.
  function blockReader() {
    var decoder = new TextDecoder();
    var pieces = [];
    var endsWithLineEnd = false;
    var afterCR = false;
    return function (bytes) {
      var text = decoder.decode(bytes, { stream: true });
      if (text === "") return [];
      if (afterCR && text.charAt(0) === "\n") text = text.slice(1);
      afterCR = text.charAt(text.length - 1) === "\r";
      text = text.replace(/\r\n?/g, "\n");
      if (text === "") return [];
      var found = [];
      var start = 0;
      if (endsWithLineEnd && text.charAt(0) === "\n") {
        found.push(pieces.join("").slice(0, -1));
        pieces = [];
        start = 1;
      }
      var end;
      while ((end = text.indexOf("\n\n", start)) >= 0) {
        pieces.push(text.slice(start, end));
        found.push(pieces.join(""));
        pieces = [];
        start = end + 2;
      }
      if (start < text.length) {
        pieces.push(text.slice(start));
        endsWithLineEnd = text.charAt(text.length - 1) === "\n";
      } else {
        endsWithLineEnd = false;
      }
      return found;
    };
  }

  // The event stream is read with fetch: an EventSource cannot send the token header.
  function connect() {
    if (streamReady) return streamReady;
    streamReady = new Promise(function (ready) {
      function attempt() {
        fetch("/ipc/events", { headers: { Authorization: "Bearer " + token() }, cache: "no-store" })
          .then(function (res) {
            ready();
            if (res.status === 401 || res.status === 403) return;
            if (!res.ok || !res.body) throw new Error("event stream HTTP " + res.status);
            var reader = res.body.getReader();
            var blocks = blockReader();
            function pump() {
              return reader.read().then(function (r) {
                if (r.done) throw new Error("event stream ended");
                blocks(r.value).forEach(parseBlock);
                return pump();
              });
            }
            return pump();
          })
          .catch(function () { ready(); setTimeout(attempt, 1000); });
      }
      attempt();
    });
    return streamReady;
  }

  function invoke(command, args) {
    return connect().then(function () {
      var raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      return fetch("/ipc/invoke/" + encodeURIComponent(command), {
        method: "POST",
        headers: {
          Authorization: "Bearer " + token(),
          "Content-Type": raw ? "application/octet-stream" : "application/json"
        },
        body: raw ? args : JSON.stringify(args === undefined ? {} : args)
      });
    }).then(function (res) {
      if (res.status !== 202) {
        return res.text().then(function (text) { throw new Error(text.trim() || "HTTP " + res.status); });
      }
      return res.json().then(function (body) {
        return new Promise(function (resolve, reject) {
          var reply = early.get(body.callId);
          if (reply) {
            early.delete(body.callId);
            if (reply.ok) resolve(reply.result); else reject(reply.error);
            return;
          }
          pending.set(body.callId, { resolve: resolve, reject: reject });
        });
      });
    });
  }

  function listen(event, callback) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    var entry = function (e) { callback(e); };
    set.add(entry);
    return connect().then(function () {
      return function unlisten() { set.delete(entry); };
    });
  }

  function reportLoad(stage) {
    var t = token();
    if (!t) return;
    fetch("/ipc/page-load", {
      method: "POST",
      headers: { Authorization: "Bearer " + t, "Content-Type": "application/json" },
      body: JSON.stringify({ stage: stage, url: location.href }),
      keepalive: true
    }).catch(function () {});
  }

  // A page opened through its one-time URL was reported as started when it was requested.
  try {
    if (sessionStorage.getItem(OPENED_KEY)) sessionStorage.removeItem(OPENED_KEY);
    else reportLoad("started");
  } catch (e) {}
  if (document.readyState === "complete") reportLoad("finished");
  else window.addEventListener("load", function () { reportLoad("finished"); });

  window.__QUELTO__ = Object.freeze({ config: config, invoke: invoke, listen: listen });
})();
)JS";

std::string base_from(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  const std::string v(value);
  if (v.size() > 8 && v.starts_with("https://")) return v;
  base::diag_log_line(std::string("shell event=cloud_base_ignored variable=") + variable + " reason=not_https");
  return fallback;
}

}  // namespace

CloudBases default_cloud_bases() { return CloudBases{kDefaultAccountBase, kDefaultAutomationBase}; }

// Each variable is checked on its own, so one base can be overridden while the other keeps its
// default.
CloudBases cloud_bases_from_environment() {
  return CloudBases{base_from("QUELTO_CLOUD_ACCOUNT_BASE", kDefaultAccountBase),
                    base_from("QUELTO_CLOUD_AUTOMATION_BASE", kDefaultAutomationBase)};
}

// In the returned script, the event stream is opened once and shared. The promise from connect
// settles on the first answer or on the first failure, so invoke and listen never wait on a server
// that is down. After a failure or the end of the stream, the script retries every 1000 ms; it
// stops after a 401 or 403. The stream is split into blank-line blocks, which handles a "\r" and
// "\n" arriving in separate chunks: "event: a\r" followed by "\ndata: 1\n\n" yields the single
// block "event: a\ndata: 1". A block with no data lines, or with JSON that does not parse, is
// dropped.
std::string bridge_script_text(const CloudBases& cloud, std::optional<Theme> window_theme,
                               const std::string& mcp_config_path) {
  // The keys are fixed text, and each variable value goes through append_string_literal. With no
  // theme and no path, the result is
  // {"cloud":{"accountBase":…,"automationBase":…},"windowTheme":null}.
  std::string config = "{\"cloud\":{\"accountBase\":";
  base::json::append_string_literal(config, cloud.account);
  config += ",\"automationBase\":";
  base::json::append_string_literal(config, cloud.automation);
  config += "},\"windowTheme\":";
  if (window_theme) {
    base::json::append_string_literal(config, theme_name(*window_theme));
  } else {
    config += "null";
  }
  // When the path is empty, mcpConfigPath is left out altogether, so the page sees it as undefined
  // rather than as an empty string.
  if (!mcp_config_path.empty()) {
    config += ",\"mcpConfigPath\":";
    base::json::append_string_literal(config, mcp_config_path);
  }
  config += '}';
  // The configuration comes from the environment; keep "</" out of it all the same.
  std::string safe;
  for (char c : config) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  // The prefix opens the function and its strict mode and defines config; kBridgeBody closes the
  // function with "})();" and exposes config, invoke and listen as a frozen window.__QUELTO__.
  // Non-202 answers to invoke reject with the response text, or with "HTTP <status>" when that
  // text is empty. Undefined args are sent as {}.
  return "(function () {\n  \"use strict\";\n  var config = Object.freeze(" + safe + ");" + kBridgeBody;
}

}  // namespace quelto::shell
