#pragma once
// The input methods of the Text Services Framework, as far as the program uses them: the
// profile manager (CoCreateInstance of CLSID_TF_InputProcessorProfiles for
// ITfInputProcessorProfileMgr), the active keyboard profile (GetActiveProfile), switching it
// (ActivateProfile) and listing the installed profiles of a language (EnumProfiles with the
// Next of IEnumTfInputProcessorProfiles).
//
// A profile is a text service (a CLSID and one of its language profiles) or a keyboard
// layout (an HKL). The active keyboard profile belongs to the thread of the foreground
// window; ActivateProfile with TF_IPPMF_FORSESSION switches every thread of the session.
//
// The manager needs a COM apartment on the calling thread (CO_E_NOTINITIALIZED without
// one); made in a single-threaded apartment, it answers only on that thread
// (RPC_E_WRONG_THREAD elsewhere). Objects are shared handles; dropping the last copy
// releases the object. Every call can be made to fail or to take its time (the world's
// failure rules).

#include <cstdint>
#include <memory>
#include <vector>

#include "winport/guid.h"
#include "winport/win_error.h"

namespace quelto::winport {

class World;
World& world();

namespace detail {
struct Access;
struct TfProfileMgrObject;
struct TfEnumProfilesObject;
}  // namespace detail

// LANGID and HKL.
using LangId = std::uint16_t;
using Hkl = std::uint64_t;

inline constexpr LangId kLangIdChinesePrc = 0x0804;
inline constexpr LangId kLangIdEnglishUs = 0x0409;

// TF_PROFILETYPE_*.
inline constexpr std::uint32_t kTfProfileTypeInputProcessor = 0x1;
inline constexpr std::uint32_t kTfProfileTypeKeyboardLayout = 0x2;

// TF_IPP_FLAG_* of a profile record.
inline constexpr std::uint32_t kTfIppFlagActive = 0x1;
inline constexpr std::uint32_t kTfIppFlagEnabled = 0x2;

// TF_IPPMF_* of ActivateProfile.
inline constexpr std::uint32_t kTfIppmfForProcess = 0x10000000;
inline constexpr std::uint32_t kTfIppmfForSession = 0x20000000;

// GUID_TFCAT_TIP_KEYBOARD: the keyboard category of GetActiveProfile.
inline constexpr Guid kGuidTfcatTipKeyboard = Guid::from_fields(0x34745C63, 0xB2F0, 0x4784, 0x8B675E12C8701A31ull);

// TF_INPUTPROCESSORPROFILE. A keyboard layout has no CLSID and no profile GUID (all zeros).
struct TfInputProcessorProfile {
  std::uint32_t profile_type = 0;
  LangId langid = 0;
  Guid clsid;
  Guid guid_profile;
  Guid catid;
  Hkl hkl_substitute = 0;
  std::uint32_t caps = 0;
  Hkl hkl = 0;
  std::uint32_t flags = 0;  // TF_IPP_FLAG_*

  friend bool operator==(const TfInputProcessorProfile&, const TfInputProcessorProfile&) = default;
};

// IEnumTfInputProcessorProfiles, over the profiles installed when it was made.
class TfEnumInputProcessorProfiles {
 public:
  // Next(count): the next `count` records, fewer (S_FALSE) once the list runs out.
  WinResult<std::vector<TfInputProcessorProfile>> next(std::uint32_t count) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::TfEnumProfilesObject> obj_;
};

class TfInputProcessorProfileMgr {
 public:
  // CoCreateInstance(CLSID_TF_InputProcessorProfiles, CLSCTX_INPROC_SERVER,
  // IID_ITfInputProcessorProfileMgr).
  static WinResult<TfInputProcessorProfileMgr> create(World& w = world());

  // GetActiveProfile(catid): the foreground thread's active profile of the category, flags
  // ACTIVE | ENABLED. E_INVALIDARG for a category other than the keyboard's.
  WinResult<TfInputProcessorProfile> get_active_profile(const Guid& catid) const;
  // ActivateProfile(type, langid, clsid, profile, hkl, flags): a text service by its CLSID
  // and profile GUID, a keyboard layout by its HKL. E_INVALIDARG for a profile that is not
  // installed, E_FAIL for one that is disabled. With TF_IPPMF_FORSESSION every thread of
  // the session switches; otherwise only the calling thread does.
  WinResult<void> activate_profile(std::uint32_t profile_type, LangId langid, const Guid& clsid,
                                   const Guid& guid_profile, Hkl hkl, std::uint32_t flags) const;
  // EnumProfiles(langid): the installed profiles of the language, in installation order,
  // enabled or not; 0 lists every language's.
  WinResult<TfEnumInputProcessorProfiles> enum_profiles(LangId langid) const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::TfProfileMgrObject> obj_;
};

}  // namespace quelto::winport
