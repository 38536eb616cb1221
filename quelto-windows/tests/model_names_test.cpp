/*
 * Table tests for two name helpers. normalize_model_name trims leading and trailing blanks,
 * including Unicode spaces, keeps inner runs of blanks, and lower-cases letters beyond ASCII.
 * is_virtual_cable_name accepts names that contain "cable input" with a single space in any case,
 * or "vb-audio virtual cable".
 */
#include "quelto-windows/ble/model_names.h"

#include <gtest/gtest.h>

#include <string>

namespace quelto::windows {
namespace {

TEST(ModelNamesTest, NormalizationTrimsUnicodeBlanksAndLowerCasesFully) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  Xiaomi Bluetooth Remote 2\t\n", "xiaomi bluetooth remote 2"},
      {"\u3000小米蓝牙遥控器2 PRO\u00a0", "小米蓝牙遥控器2 pro"},  // ideographic and no-break spaces
      {"Mi  RC", "mi  rc"},                                        // inner blanks are kept
      {"ÄRN9", "ärn9"},
      {"ΟΔΟΣ", "οδος"},  // final sigma
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_model_name(c.in), c.out) << c.in;
}

// Per the cases, "CABLE Output" passes only because of its bracketed part, while a hyphen, a
// double space or a missing word fails the match.
TEST(ModelNamesTest, VirtualCableNameIsALooseTest) {
  const struct {
    std::string name;
    bool cable;
  } cases[] = {
      {"CABLE Input (VB-Audio Virtual Cable)", true},
      {"CABLE In 16ch (VB-Audio Virtual Cable)", true},  // by its bracketed part
      {"CABLE Output (VB-Audio Virtual Cable)", true},
      {"  cable INPUT", true},
      {"My Cable Input 2", true},
      {"VB-AUDIO VIRTUAL CABLE", true},
      {"Speakers (Realtek High Definition Audio)", false},
      {"CABLE-Input", false},
      {"cable  input", false},
      {"VB-Audio Cable", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_cable_name(c.name), c.cable) << c.name;
}

}  // namespace
}  // namespace quelto::windows
