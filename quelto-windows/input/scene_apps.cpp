#include "quelto-windows/input/scene_apps.h"

#include <array>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/unicode.h"
#include "winport/powershell.h"
#include "winport/world.h"

namespace quelto::windows {

namespace json = base::json;
using quelto::model::SceneApp;

// Every literal the discovery relies on is part of this text; the request (mode, name and
// path) comes on standard input, so nothing the user picked ever becomes script text.
const std::string_view kSceneDiscoveryScript = R"PS($ErrorActionPreference = 'Stop'
$utf8 = New-Object System.Text.UTF8Encoding $false
[Console]::InputEncoding = $utf8
[Console]::OutputEncoding = $utf8
$request = [Console]::In.ReadToEnd() | ConvertFrom-Json
$apps = @{}
$shell = New-Object -ComObject WScript.Shell

function Add-SceneApp([string]$name, [string]$path, [object[]]$aliases) {
  if ([string]::IsNullOrEmpty($path)) { return }
  if ($path -notmatch '^[A-Za-z]:[\\/].*\.exe$') { return }
  if (-not (Test-Path -LiteralPath $path -PathType Leaf)) { return }
  if ($name -match '(?i)uninstall|unins|卸载|updater|更新程序|安装程序') { return }
  $key = [System.IO.Path]::GetFileName($path).ToLowerInvariant()
  $terms = New-Object System.Collections.Generic.List[string]
  foreach ($term in (@($name, $path) + @($aliases))) {
    $text = [string]$term
    if ($text -ne '' -and -not $terms.Contains($text)) { $terms.Add($text) }
  }
  if ($apps.ContainsKey($key)) {
    $entry = $apps[$key]
    foreach ($term in $terms) { if (-not $entry.aliases.Contains($term)) { $entry.aliases.Add($term) } }
    return
  }
  $apps[$key] = [ordered]@{ name = $name; path = $path; aliases = $terms; icon = $null }
}

function Resolve-SceneFile([string]$name, [string]$path, [object[]]$aliases) {
  if ($path -like '*.lnk' -and (Test-Path -LiteralPath $path -PathType Leaf)) {
    $link = $shell.CreateShortcut($path)
    if ($link.Arguments -match '(?i)--app(?:-id)?=|--processStart') { return }
    $path = [Environment]::ExpandEnvironmentVariables($link.TargetPath)
  }
  Add-SceneApp $name $path $aliases
}

if ($request.mode -ceq 'resolve') {
  Resolve-SceneFile ([string]$request.name) ([string]$request.path) @()
} elseif ($request.mode -ceq 'scan') {
  $packages = @{}
  foreach ($package in @(Get-AppxPackage -ErrorAction SilentlyContinue)) { $packages[$package.PackageFamilyName] = $package }

  $appsFolder = (New-Object -ComObject Shell.Application).NameSpace('shell:AppsFolder')
  foreach ($item in @($appsFolder.Items())) {
    try {
      $name = $item.Name
      $id = $item.ExtendedProperty('System.AppUserModel.ID')
      if (-not $id) { $id = $item.Path }
      $target = $item.ExtendedProperty('System.Link.TargetParsingPath')
      if (-not $target) { $target = $item.Path }
      if ($id -match '^([^!]+)!(.+)$' -and $packages.ContainsKey($Matches[1])) {
        $package = $packages[$Matches[1]]
        $appId = $Matches[2]
        $manifest = Get-AppxPackageManifest -Package $package
        foreach ($application in @($manifest.Package.Applications.Application)) {
          if ($application.Id -eq $appId -and $application.Executable) {
            Add-SceneApp $name (Join-Path $package.InstallLocation $application.Executable) @($package.Name, $id)
          }
        }
      } else {
        Resolve-SceneFile $name $target @($id)
      }
    } catch { }
  }

  foreach ($folder in @([Environment]::GetFolderPath('Programs'), [Environment]::GetFolderPath('CommonPrograms'))) {
    foreach ($link in @(Get-ChildItem -LiteralPath $folder -Filter '*.lnk' -Recurse -File -ErrorAction SilentlyContinue)) {
      try { Resolve-SceneFile $link.BaseName $link.FullName @() } catch { }
    }
  }

  $appPathRoots = @(
    'HKCU:\Software\Microsoft\Windows\CurrentVersion\App Paths',
    'HKLM:\Software\Microsoft\Windows\CurrentVersion\App Paths',
    'HKLM:\Software\WOW6432Node\Microsoft\Windows\CurrentVersion\App Paths')
  foreach ($root in $appPathRoots) {
    foreach ($key in @(Get-ChildItem -LiteralPath $root -ErrorAction SilentlyContinue)) {
      try {
        $path = [Environment]::ExpandEnvironmentVariables([string]$key.GetValue('')).Trim('"')
        $name = [System.IO.Path]::GetFileNameWithoutExtension($path)
        $product = $null
        if (Test-Path -LiteralPath $path -PathType Leaf) {
          $info = (Get-Item -LiteralPath $path).VersionInfo
          if ($info.FileDescription) { $name = $info.FileDescription }
          $product = $info.ProductName
        }
        Add-SceneApp $name $path @($product)
      } catch { }
    }
  }

  foreach ($process in @(Get-Process -ErrorAction SilentlyContinue | Where-Object { $_.MainWindowHandle -ne 0 })) {
    try {
      $path = $process.Path
      if ($path) {
        $info = (Get-Item -LiteralPath $path).VersionInfo
        $name = $info.FileDescription
        if (-not $name) { $name = $process.ProcessName }
        Add-SceneApp $name $path @($info.ProductName, $process.ProcessName)
      }
    } catch { }
  }
} else {
  throw 'Unknown scene application request'
}

Add-Type -AssemblyName System.Drawing
foreach ($app in @($apps.Values)) {
  try {
    $icon = [System.Drawing.Icon]::ExtractAssociatedIcon($app.path)
    $bitmap = $icon.ToBitmap()
    $stream = New-Object System.IO.MemoryStream
    $bitmap.Save($stream, [System.Drawing.Imaging.ImageFormat]::Png)
    $app.icon = 'data:image/png;base64,' + [Convert]::ToBase64String($stream.ToArray())
    $stream.Dispose()
    $bitmap.Dispose()
    $icon.Dispose()
  } catch { $app.icon = $null }
}

$sorted = @($apps.Values | Sort-Object -Property { $_.name })
[Console]::Out.Write((ConvertTo-Json -InputObject $sorted -Depth 4 -Compress))
)PS";

namespace {


struct SceneReadResult {
  bool ok = false;
  std::string bytes;
};

// Reads the child's output to its end (at most kSceneAppsMaxOutput bytes), then closes the
// pipe.
SceneReadResult read_scene_output(winport::ChildOutputPipe pipe) {
  SceneReadResult result;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n) return result;
    if (*n == 0) break;
    if (result.bytes.size() + *n > kSceneAppsMaxOutput) return SceneReadResult{};
    result.bytes.append(buffer.data(), *n);
  }
  result.ok = true;
  return result;
}

std::string_view without_leading_boms(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  return text;
}

}  // namespace

base::Expected<SceneApps, std::string> discover_scene_apps(const json::Value& request, const SceneDiscoveryEnv& env) {
  base::Clock& clock = env.clock != nullptr ? *env.clock : base::default_clock();
  auto log = [&env](std::string line) {
    if (env.log) {
      env.log(std::move(line));
    } else {
      base::diag_log_line(std::move(line));
    }
  };
  winport::PowerShellHost& host = env.powershell != nullptr ? *env.powershell : winport::powershell();
  winport::World& world = env.world != nullptr ? *env.world : winport::world();

  const base::Clock::Instant start = clock.now();
  log("scene_apps phase=requested");

  winport::PowerShellCommand command;
  command.program = "powershell.exe";
  command.arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(kSceneDiscoveryScript)};
  command.no_window = true;
  auto spawned = host.spawn(command, world);
  if (!spawned) return base::fail(std::string(kSceneAppsStartFailed));
  winport::PowerShellChild child = std::move(*spawned);

  std::optional<winport::ChildOutputPipe> output = child.take_output();
  if (!output) return base::fail(std::string(kSceneAppsNoOutput));  // the child's handles close here

  std::future<SceneReadResult> read;
  try {
    std::packaged_task<SceneReadResult()> task(
        [pipe = std::move(*output)]() mutable { return read_scene_output(std::move(pipe)); });
    read = task.get_future();
    std::thread(std::move(task)).detach();
  } catch (const std::exception&) {
    // No reader: the output could never be drained.
    (void)child.terminate(1);
    (void)child.wait();
    return base::fail(std::string(kSceneAppsReadFailed));
  }
  auto join_reader = [&read] {
    try {
      return read.get();
    } catch (...) {
      return SceneReadResult{};
    }
  };

  auto encoded = json::to_compact(request);
  if (!encoded) return base::fail(std::string(kSceneAppsRequestInvalid));  // closing the input ends the child

  std::string_view rest = *encoded;
  while (!rest.empty()) {
    auto written = child.write_input(rest);
    if (!written || *written == 0) {
      (void)child.terminate(1);
      (void)child.wait();
      (void)join_reader();
      return base::fail(std::string(kSceneAppsWriteFailed));
    }
    rest.remove_prefix(std::min(*written, rest.size()));
  }
  child.close_input();

  std::uint32_t exit_code = 0;
  for (;;) {
    auto code = child.exit_code();
    const bool timed_out =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count() > kSceneAppsLastWholeSecond;
    if (code && *code != winport::kStillActive) {
      exit_code = *code;
      break;
    }
    if (!code || timed_out) {
      (void)child.terminate(1);
      (void)child.wait();
      (void)join_reader();
      log("scene_apps phase=completed result=failed reason=timeout_or_wait");
      return base::fail(std::string(kSceneAppsTimedOut));
    }
    clock.sleep_for(kSceneAppsPollInterval);
  }

  SceneReadResult out = join_reader();
  child.close();
  if (!out.ok) return base::fail(std::string(kSceneAppsReadFailed));
  if (exit_code != 0) {
    log("scene_apps phase=completed result=failed reason=query");
    return base::fail(std::string(kSceneAppsQueryFailed));
  }
  if (!base::is_valid_utf8(out.bytes)) return base::fail(std::string(kSceneAppsNotUtf8));
  auto apps = json::decode_text<SceneApps>(without_leading_boms(out.bytes));
  if (!apps) return base::fail(std::string(kSceneAppsInvalid));

  log("scene_apps phase=completed result=passed count=" + std::to_string(apps->size()) +
      " elapsed_ms=" + std::to_string(base::ms_since(clock, start)));
  return std::move(*apps);
}

base::Expected<SceneApps, std::string> run_scene_app_scan(const SceneDiscoveryEnv& env) {
  json::Object request;
  request.set("mode", "scan");
  return discover_scene_apps(json::Value(std::move(request)), env);
}

json::Value scene_app_resolve_request(const quelto::model::CustomAppPick& app) {
  json::Object request;
  request.set("mode", "resolve");
  request.set("name", app.name);
  request.set("path", app.path);
  return json::Value(std::move(request));
}

base::Expected<std::string, std::string> encode_scene_apps_json(SceneApps apps) { return json::encode(apps); }

}  // namespace quelto::windows
