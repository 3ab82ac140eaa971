#pragma once
// What --list shows: every attached device that carries a unit ID, whether
// it can be used as the scanner, and why not. Listing reads descriptors and
// nothing else: no frame, no register request reaches a device.

#include <string>
#include <vector>

#include "usb/Driver.h"

namespace nimbrel::usb {

struct ListedDevice {
  std::string path;    // the device path
  std::string serial;  // its serial string (the path's, when the device could not be read)
  std::string unitId;  // the unit ID the serial carries
  bool usable = false;
  std::string reason;  // why not, when not usable
};

// Looks at every device the driver enumerates whose path carries one of the
// unit IDs: opens it and its pipes, reads its descriptors and closes it again.
std::vector<ListedDevice> ListScanners(Driver& driver, const std::vector<std::string>& unitIds,
                                       platform::Trace* trace = nullptr);

// One line per device: where it is (for USB/IP the server and the bus id),
// the serial and the unit ID; "not usable: ..." with the reason.
std::string ListLine(const ListedDevice& device);

// The reason a device whose build failed with this system error cannot be used.
std::string UnusableReason(std::uint32_t systemError);

}  // namespace nimbrel::usb
