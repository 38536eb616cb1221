/*
 * Checks that resolve_client_paths rewrites only the wav member of the two voice ops, joining
 * relative paths to the given folder and keeping absolute ones.
 */
#include "tools/quelto-sim/remote_requests.h"

#include <gtest/gtest.h>

namespace quelto::sim_client {
namespace {

namespace json = base::json;

// A voice request with op, remote and wav set, the members the resolver looks at.
json::Object voice(std::string wav, std::string op = "remote.voice") {
  json::Object o;
  o.set("op", std::move(op));
  o.set("remote", "rc1");
  o.set("wav", std::move(wav));
  return o;
}

TEST(ResolveClientPaths, ARelativeWavPathIsTakenFromTheClientsFolder) {
  struct Case {
    std::string given;
    std::string sent;
  };
  const Case cases[] = {
      {"hello.wav", "/home/me/clips/hello.wav"},
      {"../hello.wav", "/home/me/hello.wav"},
      {"/tmp/hello.wav", "/tmp/hello.wav"},
  };
  // Both voice ops must resolve paths the same way.
  for (const char* op : {"remote.voice", "remote.voice_press"}) {
    for (const Case& c : cases) {
      json::Object request = voice(c.given, op);
      resolve_client_paths(request, "/home/me/clips");
      EXPECT_EQ(*request.find("wav")->as_string(), c.sent) << op << " " << c.given;
    }
  }
}

TEST(ResolveClientPaths, OtherOpsAndMembersAreLeftAlone) {
  json::Object dialog;
  dialog.set("op", "dialog.answer");
  dialog.set("wav", "hello.wav");
  resolve_client_paths(dialog, "/home/me");
  EXPECT_EQ(*dialog.find("wav")->as_string(), "hello.wav");
  json::Object tone = voice("x");
  // With wav removed, the resolver must not add one.
  tone.erase("wav");
  resolve_client_paths(tone, "/home/me");
  EXPECT_FALSE(tone.contains("wav"));
}

}  // namespace
}  // namespace quelto::sim_client
