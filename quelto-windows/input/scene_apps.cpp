/*
 * Runs the embedded PowerShell discovery script in a hidden child process and turns the JSON array
 * it prints into SceneApp records. discover_scene_apps encodes the request and pipes it to the
 * child's standard input under a deadline and an output cap. It maps each process outcome to one
 * fixed failure text, then checks the exit code, UTF-8 and JSON in that order. run_scene_app_scan
 * and scene_app_resolve_request build the two request shapes the script accepts, and
 * encode_scene_apps_json writes records back out. Clock, log and PowerShell host come from the
 * caller's env or fall back to process-wide ones.
 */
#include "quelto-windows/input/scene_apps.h"

#include <string>
#include <utility>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/log_sink.h"
#include "base/unicode.h"
#include "winport/powershell.h"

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

// Strips every leading UTF-8 byte order mark, not just one; for example, two marks followed by
// "[]" leave "[]".
std::string_view without_leading_boms(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  return text;
}

}  // namespace

base::Expected<SceneApps, std::string> discover_scene_apps(const json::Value& request, const SceneDiscoveryEnv& env) {
  // One clock serves the run deadline and the logged elapsed time, so a test clock drives both.
  base::Clock& clock = env.clock != nullptr ? *env.clock : base::default_clock();
  auto log = [&env](std::string line) { base::log_to(env.log, std::move(line)); };
  winport::PowerShellHost& host = env.powershell != nullptr ? *env.powershell : winport::powershell();

  const base::Clock::Instant start = clock.now();
  log("scene_apps phase=requested");

  // A request the writer refuses is never sent, and nothing is started for it.
  auto encoded = json::to_compact(request);
  if (!encoded) return base::fail(std::string(kSceneAppsRequestInvalid));

  winport::PowerShellCommand command;
  command.program = "powershell.exe";
  // The script reads the JSON request from standard input. Mode "resolve" follows a .lnk to its
  // target and adds that one program. Mode "scan" gathers from the Start apps folder, Start menu
  // shortcuts, the App Paths registry keys and processes that have a main window, and any other
  // mode throws. Only existing drive-letter .exe paths are kept. Entries are keyed by lower-cased
  // executable file name, so a repeat only adds aliases. Each entry gets a PNG data-URL icon or
  // null, and the array is sorted by name.
  command.arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(kSceneDiscoveryScript)};
  command.no_window = true;
  winport::ProcessRunLimits limits;
  limits.clock = &clock;
  // The start was read before the request was encoded, so encoding time also counts against the 20
  // seconds.
  limits.deadline = start + kSceneAppsLimit;
  // Output beyond 64 MiB ends the run as output_cap_exceeded, which is reported below as a read
  // failure rather than as a partial result.
  limits.output_cap = kSceneAppsMaxOutput;
  const winport::ProcessRunResult run = host.run_piped(command, *encoded, limits);
  // Each outcome maps to exactly one fixed text. Only the timeout group logs a line before
  // failing, so the other early failures leave just the "requested" line in the log.
  switch (run.outcome) {
    case winport::ProcessOutcome::start_failed: return base::fail(std::string(kSceneAppsStartFailed));
    case winport::ProcessOutcome::input_failed: return base::fail(std::string(kSceneAppsWriteFailed));
    case winport::ProcessOutcome::output_failed:
      // No output handle at all, or a read of it that failed.
      if (run.error && run.error->code == winport::kErrorInvalidHandle) {
        return base::fail(std::string(kSceneAppsNoOutput));
      }
      return base::fail(std::string(kSceneAppsReadFailed));
    case winport::ProcessOutcome::output_cap_exceeded: return base::fail(std::string(kSceneAppsReadFailed));
    case winport::ProcessOutcome::timed_out:
    case winport::ProcessOutcome::cancelled:
    case winport::ProcessOutcome::wait_failed:
      log("scene_apps phase=completed result=failed reason=timeout_or_wait");
      return base::fail(std::string(kSceneAppsTimedOut));
    // killed_by_signal falls through to the exit check below, which turns it into the query
    // failure.
    case winport::ProcessOutcome::killed_by_signal:
    case winport::ProcessOutcome::exited: break;
  }
  // A kill or a nonzero exit code is reported as a query failure, with its own log reason.
  if (run.outcome != winport::ProcessOutcome::exited || run.exit_code != 0) {
    log("scene_apps phase=completed result=failed reason=query");
    return base::fail(std::string(kSceneAppsQueryFailed));
  }
  const std::string& bytes = run.standard_output;
  // Validity is checked on the whole output before any mark is stripped, so bad bytes fail as not
  // UTF-8 rather than as invalid JSON.
  if (!base::is_valid_utf8(bytes)) return base::fail(std::string(kSceneAppsNotUtf8));
  // The records keep the script's printed order, which the script sorted by name.
  auto apps = json::decode_text<SceneApps>(without_leading_boms(bytes));
  if (!apps) return base::fail(std::string(kSceneAppsInvalid));

  log("scene_apps phase=completed result=passed count=" + std::to_string(apps->size()) +
      " elapsed_ms=" + std::to_string(base::ms_since(clock, start)));
  return std::move(*apps);
}

base::Expected<SceneApps, std::string> run_scene_app_scan(const SceneDiscoveryEnv& env) {
  json::Object request;
  // Only the mode is sent; the script reads no name or path in a scan.
  request.set("mode", "scan");
  return discover_scene_apps(json::Value(std::move(request)), env);
}

json::Value scene_app_resolve_request(const quelto::model::CustomAppPick& app) {
  json::Object request;
  request.set("mode", "resolve");
  request.set("name", app.name);
  // The script drops a shortcut whose arguments match --app, --app-id or --processStart, and any
  // path that is not an existing drive-letter .exe. Such a pick yields no records.
  request.set("path", app.path);
  return json::Value(std::move(request));
}

// Takes the vector by value; a failure carries the encoder's text.
base::Expected<std::string, std::string> encode_scene_apps_json(SceneApps apps) { return json::encode(apps); }

}  // namespace quelto::windows
