#pragma once
// The USB power meter that reports the workstation's power draw, read through libusb.
// A PowerMeter owns its USB transport and serialises readings with a mutex, so any number of threads may call
// get_power_watt() at once; each call waits for the one before it. A reading blocks on USB transfers for up to
// about ten seconds, so callers run it on the worker pool (run_blocking), never on the event loop.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>

namespace rigd {
class IniFile;
}

namespace rigd::telemetry {

// The meter's USB identifiers, from section [power_meter] of the service settings file (keys vendor_id and
// product_id, hexadecimal text such as "0x1234"). A plain value, freely copied.
struct PowerMeterSettings {
    // No device uses vendor 0x0000, so without a configured meter no reading touches the machine's USB devices.
    static constexpr std::uint16_t kDefaultVendorId = 0x0000;
    static constexpr std::uint16_t kDefaultProductId = 0x0000;

    std::uint16_t vendor_id = kDefaultVendorId;
    std::uint16_t product_id = kDefaultProductId;

    // A missing key keeps its default; a value that is not a 16-bit hexadecimal number throws SettingsError.
    static PowerMeterSettings from_settings(const IniFile& service_settings);
};

// One power reading. The JSON form has "power_consumption" and "remaining_power", then
// "accumulated_power_consumption" only when the meter answered.
struct PowerReading {
    int power_consumption = 0;  // watts; 0 when there is no reading
    int remaining_power = 0;    // always 0
    std::optional<int> accumulated_power_consumption;  // the meter's counter, unscaled

    boost::json::object to_json() const;
    bool operator==(const PowerReading&) const = default;
};

// A reading that could not be taken although a meter is attached (claiming, configuring, writing the request).
struct PowerMeterError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The few USB operations a reading needs, with libusb's results: 0 or a count for success, a negative
// LIBUSB_ERROR_* code for failure. Implemented over libusb by make_libusb_transport() and by scripted stand-ins in
// tests. Used by one thread at a time.
class UsbTransport {
public:
    virtual ~UsbTransport() = default;

    // Opens the first attached device with these identifiers: 1 when opened, 0 when none is attached.
    virtual int open(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
    // 1 when a kernel driver holds the interface, 0 when none does.
    virtual int kernel_driver_active(int interface_number) = 0;
    virtual int detach_kernel_driver(int interface_number) = 0;
    virtual int claim_interface(int interface_number) = 0;
    // Makes the device's first configuration the active one.
    virtual int select_first_configuration() = 0;
    // Whether the endpoint exists on that alternate setting of the interface in the active configuration
    // (LIBUSB_ERROR_NOT_FOUND when it does not); transfers may only use endpoints found this way.
    virtual int find_endpoint(int interface_number, int alternate_setting, std::uint8_t address) = 0;
    // Bytes transferred, or an error; a transfer that times out reports LIBUSB_ERROR_TIMEOUT.
    virtual int write(std::uint8_t endpoint, std::span<const std::uint8_t> data, unsigned timeout_ms) = 0;
    virtual int read(std::uint8_t endpoint, std::span<std::uint8_t> buffer, unsigned timeout_ms) = 0;
    virtual int release_interface(int interface_number) = 0;
    // Closes the device opened by open(); harmless when none is open.
    virtual void close() = 0;
    // The pauses between transfers go through here so that scripted tests need not wait.
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

// The transport over the machine's USB devices. When libusb cannot start (no USB in a container, say) every open()
// answers 0, as if no meter were attached.
std::unique_ptr<UsbTransport> make_libusb_transport();

// The draw and counter in a meter's reply; a reply shorter than 26 bytes holds no reading (the zero reading).
PowerReading decode_power_reply(std::span<const std::uint8_t> reply);

class PowerMeter {
public:
    explicit PowerMeter(PowerMeterSettings settings);  // over libusb
    PowerMeter(PowerMeterSettings settings, std::unique_ptr<UsbTransport> transport);

    PowerMeter(const PowerMeter&) = delete;
    PowerMeter& operator=(const PowerMeter&) = delete;

    // Finds, claims, asks and releases the meter afresh. No meter attached: the zero reading, at once. Read time-outs
    // and other read errors also give the zero reading, after diagnostics on standard output. Throws
    // PowerMeterError when the meter cannot be opened, claimed or configured, lacks its endpoints, or refuses the
    // request.
    PowerReading get_power_watt();

    const PowerMeterSettings& settings() const { return settings_; }

private:
    const PowerMeterSettings settings_;
    std::mutex mutex_;
    std::unique_ptr<UsbTransport> transport_;  // guarded by mutex_
};

}  // namespace rigd::telemetry
