#pragma once
// Scenarios shared by the simulated-BLE tests.

#include <string_view>

namespace quelto::winport {

// rc1: the paired remote in range; rc2: unpaired, advertising in range.
inline constexpr std::string_view kTwoRemotes = R"({"remotes": [
  {"key": "rc1"},
  {"key": "rc2", "name": "小米蓝牙遥控器2", "address": "e4:aa:ec:12:34:57", "paired": false}]})";

}  // namespace quelto::winport
