// Which operating system the program was built for, so that what differs between them (paths, programs, texts) is
// chosen by value, and can be tested on any of them.
#pragma once

namespace tarnwick {

enum class OperatingSystem { Linux, Windows, MacOS };

constexpr OperatingSystem this_system() {
#if defined(_WIN32)
  return OperatingSystem::Windows;
#elif defined(__APPLE__)
  return OperatingSystem::MacOS;
#else
  return OperatingSystem::Linux;
#endif
}

}  // namespace tarnwick
