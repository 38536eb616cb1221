# Installs the VB-Audio Virtual Cable driver that ships beside this script.
# Asks for administrator rights itself; ends with the driver installer's code
# (0 or 3010 when the driver is installed), 1 when the driver package is missing.
param()
$ErrorActionPreference = 'Stop'
$setup = Join-Path $PSScriptRoot 'vbcable\VBCABLE_Setup_x64.exe'
if (-not (Test-Path -LiteralPath $setup -PathType Leaf)) {
    [Console]::Error.WriteLine("VB-Cable driver package not found: $setup")
    exit 1
}
$process = Start-Process -FilePath $setup -ArgumentList '-i', '-h' -Verb RunAs -Wait -PassThru
exit $process.ExitCode
