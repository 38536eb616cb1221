#pragma once
// How the release listener misbehaves per path, read from the control file (a JSON object
// from path to behaviour) at every request, so a test changes it between requests simply by
// rewriting the file:
//
//   {"/intro/desktop-update.json": {"status": 404},
//    "/o/r/releases.atom": {"body": "not xml", "contentType": "text/plain"},
//    "/intro/Quelto_0.4.131_x64-setup.exe": {"noLength": true, "chunk": 65536, "delayMs": 20}}
//
// Members (all optional): status (answer it, with a short text or none for 204), body (serve
// this text; "{{origin}}" in it becomes the listener's origin), contentType, redirect (a 302
// to this location), noLength (no Content-Length: the body goes chunked), chunk (bytes per
// write, default 16384), delayMs (a pause before each write), responseDelayMs (a pause before
// the answer starts), oversize (the body padded to this many bytes), badSignature (the
// package no longer matches the manifest's signature).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::tools {

struct PathScript {
  std::optional<int> status;
  std::optional<std::string> body;
  std::optional<std::string> content_type;
  std::optional<std::string> redirect;
  bool no_length = false;
  std::size_t chunk = 16384;
  int delay_ms = 0;
  int response_delay_ms = 0;
  std::optional<std::uint64_t> oversize;
  bool bad_signature = false;
};

// The behaviour the file gives `path`: an empty script when the file or the path is absent,
// a failure when the file is no valid control document.
base::Result<PathScript> script_for(const std::filesystem::path& file, std::string_view path);

}  // namespace quelto::tools
