#pragma once
// The fixed application configuration, compiled into the program.
#include <string_view>

namespace vrlq::config {

inline constexpr std::string_view kProductName = "Vorlantique";
// From the build, which reads it from ui/package.json, as the page does.
inline constexpr std::string_view kVersion = VRLQ_VERSION;
inline constexpr int kVersionMajor = VRLQ_VERSION_MAJOR, kVersionMinor = VRLQ_VERSION_MINOR,
                     kVersionPatch = VRLQ_VERSION_PATCH;
inline constexpr std::string_view kIdentifier = "com.qarn.vorlantique";
inline constexpr std::string_view kDescription = "Vorlantique — SSH, SFTP and serial client";
inline constexpr std::string_view kPackageName = "vorlantique";

// The main window.
inline constexpr std::string_view kMainWindowLabel = "main";  // its size is the window's own (shell/window.cpp)

// The tray icon.
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = kProductName;

// The page's content-security policy (hashes of the page's scripts are added when it is served).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

// Where the page is served from.
inline constexpr std::string_view kScheme = "vrlq";
inline constexpr std::string_view kOrigin = "vrlq://localhost";

}  // namespace vrlq::config
