#pragma once

// Classification of the USB host controller a device hangs on, by the
// controller's device description. Identification is best effort: a device
// whose controller is not known works as usual with UnknownOther.

#include <string>

namespace Varnel {

enum class UsbHostVendor {
    UnknownOther = 0,
    IntelOther = 1,
    Intel5Series = 2,
    Intel6Series = 3,
    Intel7Series = 4,
    Intel8Series = 5,
    Intel9Series = 6,
    Amd = 7,
    Via = 8,
    AsMedia = 9,
    RenesasNec = 10,
    TexasInstruments = 11,
    Fresco = 12,
    Etron = 13,
};

namespace UsbHostInfo {

// The display name ("Intel 8 Series", "Renesas/NEC", ...). A value outside the
// enumeration throws RecoverableException "Invalid USB host controller vendor".
[[nodiscard]] std::string VendorName(UsbHostVendor vendor);

// True when the description names a host controller (not a hub).
[[nodiscard]] bool IsHostController(std::string description);

// False (vendor UnknownOther) when the description is no host controller's;
// otherwise true with the vendor family. Matching is on lower-case substrings.
[[nodiscard]] bool ClassifyHostController(std::string description, UsbHostVendor& vendor);

} // namespace UsbHostInfo

// Read streams never reset their pipe on these controllers.
[[nodiscard]] bool SkipsPipeReset(UsbHostVendor vendor);

} // namespace Varnel
