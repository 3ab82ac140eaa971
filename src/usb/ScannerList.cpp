/*
 * Builds the --list report: it enumerates the driver's device paths, keeps those whose path
 * carries a unit ID, and tries to build each one to read its descriptors. Each kept path yields a
 * ListedDevice with its serial, matched unit ID, usability and reason. The serial read from the
 * device replaces the one parsed from the path when the device has one. ListLine then formats each
 * record as one line.
 */
#include "usb/ScannerList.h"

#include <cstring>

#include "usb/NcEngine.h"
#include "usb/NcRequests.h"

namespace nimbrel::usb {

namespace {

// On success the copy goes to System_CreateDevice; this file frees it only when the build fails.
char* CopyPath(UsbLayer& layer, const std::string& path) {
  char* copy = static_cast<char*>(NcMalloc(layer, path.size() + 1));
  if (copy) std::memcpy(copy, path.c_str(), path.size() + 1);
  return copy;
}

// The serial at the end of a device path: after the third ':' of
// "usb:PLACE:ADDRESS:SERIAL", after the second '/' of
// "usbip:HOST:PORT/BUSID/SERIAL".
std::string PathSerial(const std::string& path) {
  if (path.rfind("usbip:", 0) == 0) {
    const std::size_t a = path.find('/');
    // Without a first '/', b stays npos and the serial is empty.
    const std::size_t b = a == std::string::npos ? a : path.find('/', a + 1);
    return b == std::string::npos ? std::string() : path.substr(b + 1);
  }
  std::size_t at = 0;
  // For "usb:1-2:5:AB12" the colons sit at 3, 7 and 9, so the serial is "AB12".
  for (int i = 0; i < 3 && at != std::string::npos; ++i) at = path.find(':', at ? at + 1 : 0);
  return at == std::string::npos ? std::string() : path.substr(at + 1);
}

std::string WhichUnitId(const std::string& serial, const std::vector<std::string>& unitIds) {
  for (const std::string& id : unitIds) {
    // The first ID in list order that the text carries wins; the result is empty when none
    // matches.
    if (CarriesUnitId(serial, {id})) return id;
  }
  return {};
}

}  // namespace

std::string UnusableReason(std::uint32_t systemError) {
  switch (systemError) {
    case kErrorAccessDenied: return "no permission (the udev rule is not installed)";
    case kErrorBusy: return "in use by another program";
    case kErrorDeviceInUse: return "the kernel driver cannot be detached";
    case kErrorDeviceNotConnected: return "gone";
    default: return SystemErrorMessage(systemError);
  }
}

std::vector<ListedDevice> ListScanners(Driver& driver, const std::vector<std::string>& unitIds,
                                       platform::Trace* trace) {
  std::vector<ListedDevice> listed;
  std::vector<std::string> paths;
  // A failed enumeration yields an empty list, the same as no devices.
  if (!driver.EnumerateDevicePaths(paths)) return listed;
  UsbLayer layer(driver, trace);
  for (const std::string& path : paths) {
    if (!CarriesUnitId(path, unitIds)) continue;
    ListedDevice device;
    device.path = path;
    device.serial = PathSerial(path);
    char* copy = CopyPath(layer, path);
    // Clearing the error first tells a build that set none apart, which gets the descriptor
    // reason.
    SetLastError(kErrorSuccess);
    DevicePtr built = copy ? System_CreateDevice(layer, copy) : nullptr;
    if (!built) {
      const std::uint32_t error = GetLastError();
      NcFree(copy);
      device.reason = error != kErrorSuccess ? UnusableReason(error) : "its descriptors cannot be read";
    } else {
      // The serial as the device gives it, when it has one.
      const std::uint8_t iSerial = built->deviceDescriptor[16];
      if (iSerial < std::size(built->strings) && built->strings[iSerial]) device.serial = built->strings[iSerial];
      const char* string3 = built->strings[3];
      // The device is usable only when string 3 also carries a unit ID, not just the path.
      device.usable = string3 && CarriesUnitId(string3, unitIds);
      if (!device.usable) device.reason = "its string descriptor 3 carries no unit ID";
      System_DestroyDevice(built.get());
    }
    device.unitId = WhichUnitId(device.serial, unitIds);
    // The unit ID comes from the serial first, then from the path.
    if (device.unitId.empty()) device.unitId = WhichUnitId(path, unitIds);
    listed.push_back(std::move(device));
  }
  return listed;
}

std::string ListLine(const ListedDevice& device) {
  std::string where;
  const std::string& path = device.path;
  if (path.rfind("usbip:", 0) == 0) {
    const std::size_t a = path.find('/');
    const std::size_t b = a == std::string::npos ? a : path.find('/', a + 1);
    where = "USB/IP server " + path.substr(6, a - 6) + " busid " +
            (a == std::string::npos ? std::string() : path.substr(a + 1, b - a - 1));
  } else if (path.rfind("usb:", 0) == 0) {
    where = "USB " + path.substr(4, path.find(':', 4) - 4);
  } else {
    where = path;
  }
  std::string line = (device.usable ? "scanner: " : "not usable: ") + where + " serial " + device.serial;
  if (!device.unitId.empty()) line += " unit ID " + device.unitId;
  if (!device.usable) line += ": " + device.reason;
  return line;
}

}  // namespace nimbrel::usb
