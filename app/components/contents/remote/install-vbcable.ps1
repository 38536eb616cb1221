# Installs the VB-Audio Virtual Cable driver from the driver package of the component's
# folder (PackageRoot; the program runs a checked copy of this script from a folder of its
# own, so the script's own folder is not the package's). Asks for administrator rights
# itself; ends with the driver installer's code (0 or 3010 when the driver is installed),
# 1 when the driver package is missing.
param([string]$PackageRoot = $PSScriptRoot)
$ErrorActionPreference = 'Stop'
$setup = Join-Path $PackageRoot 'vbcable\VBCABLE_Setup_x64.exe'
if (-not (Test-Path -LiteralPath $setup -PathType Leaf)) {
    [Console]::Error.WriteLine("VB-Cable driver package not found: $setup")
    exit 1
}
$process = Start-Process -FilePath $setup -ArgumentList '-i', '-h' -Verb RunAs -Wait -PassThru
exit $process.ExitCode
