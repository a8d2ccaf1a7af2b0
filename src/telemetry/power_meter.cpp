/*
 * Reads the power meter over USB: PowerMeter::get_power_watt opens the device with the configured
 * identifiers, claims interface 0, checks its two endpoints, discards stale input, then writes one
 * request and reads one reply, which decode_power_reply turns into watts and a counter. Every step
 * goes through UsbTransport; LibusbTransport implements it over libusb, starting the library on
 * first use and learning in find_endpoint which endpoints use interrupt rather than bulk
 * transfers. OpenDevice ties release and close to scope, so any exit from a reading leaves the
 * device closed.
 */
#include "telemetry/power_meter.hpp"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/diagnostics.hpp"
#include "common/ini.hpp"

namespace rigd::telemetry {
namespace {

constexpr std::string_view kSection = "power_meter";

constexpr int kInterface = 0;
constexpr int kAlternateSetting = 0;
// Bit 7 of a USB endpoint address marks IN (device to host), so 0x81 is read from and 0x02 written
// to; both must exist on interface 0, alternate setting 0.
constexpr std::uint8_t kInEndpoint = 0x81;
constexpr std::uint8_t kOutEndpoint = 0x02;
constexpr std::size_t kRequestLength = 6144;
constexpr std::uint8_t kRequestHead[] = {0x99, 0xAC};
constexpr std::size_t kReplyLength = 256;
constexpr std::size_t kReplyMinimum = 26;
constexpr std::size_t kDrainLength = 64;
constexpr unsigned kTransferTimeoutMs = 5000;
constexpr unsigned kDrainTimeoutMs = 100;
// After the 100 ms reply delay, the reads wait at most 5000 + 200 + 5000 = 10200 ms before the
// reading gives up.
constexpr int kReadAttempts = 2;
constexpr int kCapacityWatts = 1600;
constexpr std::chrono::milliseconds kReplyDelay{100};
constexpr std::chrono::milliseconds kRetryDelay{200};
// A meter that never stops sending must not hold the reading (and the dashboard waiting on it) for ever.
constexpr int kMaxDrainReads = 64;

// libusb's text with the operating-system error number it stands for, e.g. "[Errno 110] Operation timed out".
std::string usb_error_text(int code) {
    // Codes outside this table, such as LIBUSB_ERROR_OTHER, keep libusb's text alone, without an
    // [Errno] prefix.
    int number = 0;
    switch (code) {
        case LIBUSB_ERROR_IO: number = EIO; break;
        case LIBUSB_ERROR_INVALID_PARAM: number = EINVAL; break;
        case LIBUSB_ERROR_ACCESS: number = EACCES; break;
        case LIBUSB_ERROR_NO_DEVICE: number = ENODEV; break;
        case LIBUSB_ERROR_NOT_FOUND: number = ENOENT; break;
        case LIBUSB_ERROR_BUSY: number = EBUSY; break;
        case LIBUSB_ERROR_TIMEOUT: number = ETIMEDOUT; break;
        case LIBUSB_ERROR_OVERFLOW: number = EOVERFLOW; break;
        case LIBUSB_ERROR_PIPE: number = EPIPE; break;
        case LIBUSB_ERROR_INTERRUPTED: number = EINTR; break;
        case LIBUSB_ERROR_NO_MEM: number = ENOMEM; break;
        case LIBUSB_ERROR_NOT_SUPPORTED: number = ENOSYS; break;
        default: break;
    }
    std::string text = libusb_strerror(code);
    return number == 0 ? text : "[Errno " + std::to_string(number) + "] " + text;
}

std::string hex_byte(std::uint8_t value) {
    constexpr char kDigits[] = "0123456789abcdef";
    // High nibble then low, always two digits: 0x02 gives "0x02", 0x81 gives "0x81".
    return std::string("0x") + kDigits[value >> 4] + kDigits[value & 0xF];
}

std::uint16_t parse_identifier(const IniFile& ini, std::string_view key, std::uint16_t fallback) {
    const std::optional<std::string> value = ini.get(kSection, key);
    if (!value) return fallback;
    std::string_view digits = *value;
    // The text is hexadecimal with or without the prefix: "0x1234" and "1234" both give 0x1234.
    // from_chars would stop at the x, so the prefix is cut first.
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    unsigned long parsed = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed, 16);
    // Rejected: empty text or a bare prefix, any non-hex character such as "12g", or more than 16
    // bits such as "0x10000".
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || parsed > 0xFFFF) {
        throw SettingsError("Setting '" + std::string(key) + "' in section [" + std::string(kSection) + "] of " +
                            ini.origin() + " must be a 16-bit hexadecimal USB identifier such as 0x1234, found '" +
                            *value + "'");
    }
    return static_cast<std::uint16_t>(parsed);
}

// Closes the device however a reading ends, releasing the interface first when it was claimed.
class OpenDevice {
public:
    explicit OpenDevice(UsbTransport& transport) : transport_(transport) {}
    // Release runs before close because releasing the interface needs the open handle.
    ~OpenDevice() {
        release();
        transport_.close();
    }
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;

    // Called only once the claim succeeded, so the destructor never releases an interface this
    // reading did not claim.
    void claimed() { claimed_ = true; }
    // The kernel driver is left detached: re-attaching it would take the meter away from the next reading.
    void release() {
        if (claimed_) transport_.release_interface(kInterface);
        claimed_ = false;
    }

private:
    UsbTransport& transport_;
    bool claimed_ = false;
};

class LibusbTransport final : public UsbTransport {
public:
    LibusbTransport() = default;
    // The handle is closed before libusb_exit because it belongs to the context.
    ~LibusbTransport() override {
        close();
        if (context_ != nullptr) libusb_exit(context_);
    }
    LibusbTransport(const LibusbTransport&) = delete;
    LibusbTransport& operator=(const LibusbTransport&) = delete;

    int open(std::uint16_t vendor_id, std::uint16_t product_id) override {
        // Any handle from an earlier reading is dropped first, so one transport holds at most one
        // open device.
        close();
        if (!start()) return 0;
        libusb_device** devices = nullptr;
        const ssize_t count = libusb_get_device_list(context_, &devices);
        if (count < 0) return static_cast<int>(count);
        int result = 0;
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(devices[i], &descriptor) != 0) continue;
            if (descriptor.idVendor != vendor_id || descriptor.idProduct != product_id) continue;
            // Only the first matching device is tried: when libusb_open fails, its error becomes
            // the result and later matches are not looked at.
            const int rc = libusb_open(devices[i], &handle_);
            result = rc == 0 ? 1 : rc;
            break;
        }
        libusb_free_device_list(devices, 1);
        return result;
    }

    int kernel_driver_active(int interface_number) override {
        return libusb_kernel_driver_active(handle_, interface_number);
    }
    int detach_kernel_driver(int interface_number) override {
        return libusb_detach_kernel_driver(handle_, interface_number);
    }
    int claim_interface(int interface_number) override { return libusb_claim_interface(handle_, interface_number); }
    int release_interface(int interface_number) override {
        return libusb_release_interface(handle_, interface_number);
    }

    int select_first_configuration() override {
        libusb_config_descriptor* config = nullptr;
        int rc = libusb_get_config_descriptor(libusb_get_device(handle_), 0, &config);
        if (rc != 0) return rc;
        // Index 0 is the first configuration listed; its bConfigurationValue is the number
        // libusb_set_configuration takes.
        const int wanted = config->bConfigurationValue;
        libusb_free_config_descriptor(config);
        int active = -1;
        rc = libusb_get_configuration(handle_, &active);
        if (rc != 0) return rc;
        // Setting the active configuration again would reset the device and fail on a claimed interface.
        return active == wanted ? 0 : libusb_set_configuration(handle_, wanted);
    }

    int find_endpoint(int interface_number, int alternate_setting, std::uint8_t address) override {
        libusb_config_descriptor* config = nullptr;
        const int rc = libusb_get_active_config_descriptor(libusb_get_device(handle_), &config);
        if (rc != 0) return rc;
        // The scan does not stop at the first match, and the interrupt set only grows until
        // close() clears it, so the transfer type is learnt afresh at each reading.
        int result = LIBUSB_ERROR_NOT_FOUND;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& setting = interface.altsetting[a];
                if (setting.bInterfaceNumber != interface_number || setting.bAlternateSetting != alternate_setting) {
                    continue;
                }
                for (int e = 0; e < setting.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                    if (endpoint.bEndpointAddress != address) continue;
                    const int type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                    if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT) interrupt_endpoints_.insert(address);
                    result = 0;
                }
            }
        }
        libusb_free_config_descriptor(config);
        return result;
    }

    int write(std::uint8_t endpoint, std::span<const std::uint8_t> data, unsigned timeout_ms) override {
        // libusb takes one buffer type for both directions and never writes into an OUT transfer's data.
        return transfer(endpoint, const_cast<std::uint8_t*>(data.data()), data.size(), timeout_ms);
    }
    int read(std::uint8_t endpoint, std::span<std::uint8_t> buffer, unsigned timeout_ms) override {
        return transfer(endpoint, buffer.data(), buffer.size(), timeout_ms);
    }

    void close() override {
        if (handle_ != nullptr) libusb_close(handle_);
        handle_ = nullptr;
        interrupt_endpoints_.clear();
    }

    void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

private:
    // libusb starts on first use and is tried again at each reading until it starts, so a machine without USB
    // access costs nothing but one diagnostic.
    bool start() {
        // reported_start_failure_ limits the diagnostic to the first failure, while each later
        // reading still calls libusb_init.
        if (context_ != nullptr) return true;
        const int rc = libusb_init(&context_);
        if (rc == 0) return true;
        // A null context is what marks libusb as not started, so the next reading tries
        // libusb_init again.
        context_ = nullptr;
        if (!reported_start_failure_) diag::print("USB is not available, no power reading: " + usb_error_text(rc));
        reported_start_failure_ = true;
        return false;
    }

    int transfer(std::uint8_t endpoint, std::uint8_t* data, std::size_t length, unsigned timeout_ms) {
        int transferred = 0;
        const int size = static_cast<int>(length);
        const int rc = interrupt_endpoints_.contains(endpoint)
                           ? libusb_interrupt_transfer(handle_, endpoint, data, size, &transferred, timeout_ms)
                           : libusb_bulk_transfer(handle_, endpoint, data, size, &transferred, timeout_ms);
        // Success yields the byte count (0 is possible), failure the negative code, as
        // UsbTransport expects.
        return rc == 0 ? transferred : rc;
    }

    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    std::set<std::uint8_t> interrupt_endpoints_;
    bool reported_start_failure_ = false;
};

void require_endpoint(UsbTransport& transport, std::uint8_t address) {
    const int rc = transport.find_endpoint(kInterface, kAlternateSetting, address);
    // NOT_FOUND means the active configuration lacks the endpoint; any other negative code means
    // its descriptor could not be read.
    if (rc == LIBUSB_ERROR_NOT_FOUND) {
        throw PowerMeterError("The power meter has no endpoint " + hex_byte(address) + " on interface " +
                              std::to_string(kInterface));
    }
    if (rc < 0) throw PowerMeterError("Can not read the power meter's configuration: " + usb_error_text(rc));
}

// Stale replies of an earlier, abandoned reading would otherwise be taken for the answer to this request.
void drain_stale_input(UsbTransport& transport) {
    std::array<std::uint8_t, kDrainLength> discard{};
    // Each successful read, however short, counts and goes on; the first error, normally the 100
    // ms time-out on a quiet meter, ends the draining.
    for (int i = 0; i < kMaxDrainReads; ++i) {
        if (transport.read(kInEndpoint, discard, kDrainTimeoutMs) < 0) return;
    }
}

}  // namespace

PowerMeterSettings PowerMeterSettings::from_settings(const IniFile& service_settings) {
    PowerMeterSettings settings;
    settings.vendor_id = parse_identifier(service_settings, "vendor_id", kDefaultVendorId);
    settings.product_id = parse_identifier(service_settings, "product_id", kDefaultProductId);
    return settings;
}

boost::json::object PowerReading::to_json() const {
    boost::json::object object;
    object["power_consumption"] = power_consumption;
    object["remaining_power"] = remaining_power;
    if (accumulated_power_consumption) object["accumulated_power_consumption"] = *accumulated_power_consumption;
    return object;
}

PowerReading decode_power_reply(std::span<const std::uint8_t> reply) {
    PowerReading reading;
    if (reply.size() < kReplyMinimum) return reading;
    // Two big-endian 16-bit values: bytes 22 and 23 give the counter, bytes 24 and 25 are
    // subtracted from kCapacityWatts; 0x01 0x2C at 24 and 25 give 300, so power_consumption is
    // 1600 - 300 = 1300.
    reading.accumulated_power_consumption = reply[22] * 256 + reply[23];
    reading.power_consumption = kCapacityWatts - (reply[24] * 256 + reply[25]);
    return reading;
}

std::unique_ptr<UsbTransport> make_libusb_transport() { return std::make_unique<LibusbTransport>(); }

PowerMeter::PowerMeter(PowerMeterSettings settings) : PowerMeter(settings, make_libusb_transport()) {}

PowerMeter::PowerMeter(PowerMeterSettings settings, std::unique_ptr<UsbTransport> transport)
    : settings_(settings), transport_(std::move(transport)) {}

PowerReading PowerMeter::get_power_watt() {
    // Held for the whole reading, across every transfer and pause, so a second caller waits until
    // this device is closed.
    std::lock_guard lock(mutex_);
    UsbTransport& usb = *transport_;
    PowerReading reading;

    const int opened = usb.open(settings_.vendor_id, settings_.product_id);
    // 0 means no matching device: nothing was opened, so there is nothing to close.
    if (opened == 0) return reading;
    if (opened < 0) throw PowerMeterError("Can not open the power meter: " + usb_error_text(opened));
    // Built only after a successful open; from here any throw closes the device.
    OpenDevice device(usb);

    int rc = usb.kernel_driver_active(kInterface);
    // 1 means a kernel driver holds the interface and is detached first; 0 goes straight to the
    // claim.
    if (rc == 1) rc = usb.detach_kernel_driver(kInterface);
    // libusb needs the interface claimed for transfers whether or not a kernel driver held it.
    if (rc >= 0 || rc == LIBUSB_ERROR_NOT_SUPPORTED) rc = usb.claim_interface(kInterface);
    if (rc < 0) throw PowerMeterError("Can not release: " + usb_error_text(rc));
    device.claimed();

    // Configured after the claim; the endpoint checks below then look at the now active
    // configuration.
    rc = usb.select_first_configuration();
    if (rc < 0) throw PowerMeterError("Can not configure the power meter: " + usb_error_text(rc));
    // These checks also record which endpoints use interrupt transfers, so they must come before
    // any read or write.
    require_endpoint(usb, kInEndpoint);
    require_endpoint(usb, kOutEndpoint);

    // Drained before the request, so whatever it reads cannot be the answer to it.
    drain_stale_input(usb);

    std::array<std::uint8_t, kRequestLength> request{};
    // The request is the two head bytes followed by zeros up to kRequestLength.
    std::copy(std::begin(kRequestHead), std::end(kRequestHead), request.begin());
    rc = usb.write(kOutEndpoint, request, kTransferTimeoutMs);
    if (rc < 0) throw PowerMeterError("Can not send the request to the power meter: " + usb_error_text(rc));

    usb.pause(kReplyDelay);

    std::array<std::uint8_t, kReplyLength> reply{};
    int timeouts = 0;
    while (timeouts < kReadAttempts) {
        const int length = usb.read(kInEndpoint, reply, kTransferTimeoutMs);
        // A read of any length counts as the answer; only its received bytes are decoded, so a
        // reply under 26 bytes gives the zero reading.
        if (length >= 0) {
            reading = decode_power_reply(std::span(reply).first(static_cast<std::size_t>(length)));
            break;
        }
        // Any error other than a time-out ends the loop at once with the zero reading, without a
        // retry.
        if (length != LIBUSB_ERROR_TIMEOUT) {
            diag::print("USB error: " + usb_error_text(length));
            break;
        }
        ++timeouts;
        diag::print("Read timed out, retrying... (" + std::to_string(timeouts) + "/" + std::to_string(kReadAttempts) +
                    ")");
        // No pause after the last attempt: nothing follows it.
        if (timeouts < kReadAttempts) usb.pause(kRetryDelay);
    }

    // Released explicitly before the final diagnostic; the destructor then only closes the device.
    device.release();
    // timeouts reaches kReadAttempts only when every read timed out; a decoded reply or another
    // error breaks out earlier.
    if (timeouts == kReadAttempts) {
        diag::print("No answer from the power meter after " + std::to_string(kReadAttempts) + " attempts");
    }
    return reading;
}

}  // namespace rigd::telemetry
