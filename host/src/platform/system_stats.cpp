/*
 * Reads the PC's load from text files under the proc and sys roots, from statvfs and from the
 * graphics drivers. LinuxStats keeps only its paths and reads afresh on each call, so the
 * processor and network figures are running totals, and a rate needs two readings and their
 * difference. Its methods load a text and pass it to the free parsers below, which walk the
 * columns with number_at. The two graphics openers return objects of their own that hold what
 * later readings need. A source that is missing or malformed gives an empty result, not a zero.
 */
#include "platform/system_stats.hpp"

#include <dlfcn.h>
#include <sys/statvfs.h>

#include <charconv>
#include <filesystem>
#include <tuple>

#include "core/fsutil.hpp"
#include "core/text.hpp"

namespace morvik {

namespace {

// Skips spaces and tabs but not line ends, reads one unsigned decimal and moves `rest` past it, so
// repeated calls walk along a row: "  12 7" gives 12 and leaves " 7". With no digits, a minus sign
// or a value beyond 64 bits it gives none and leaves `rest` as it was.
std::optional<uint64_t> number_at(std::string_view& rest) {
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(rest.data() + i, rest.data() + rest.size(), v);
    if (ec != std::errc()) return std::nullopt;
    rest.remove_prefix(size_t(end - rest.data()));
    return v;
}

std::optional<std::string> read_text(const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// "gpu_busy_percent" of each DRM card: the load of its graphics engine.
class DrmBusyCounter final : public GpuCounter {
public:
    explicit DrmBusyCounter(std::vector<std::pair<std::string, std::string>> cards) : cards_(std::move(cards)) {}
    std::optional<std::vector<GpuCounterItem>> read() override {
        std::vector<GpuCounterItem> items;
        for (const auto& [name, path] : cards_) {
            auto text = read_text(path);
            // One card that cannot be read is left out of this reading; the others still count.
            // The reading is absent only when no card answered.
            if (!text) continue;
            std::string_view rest = *text;
            auto v = number_at(rest);
            // The card's name serves as the engine key after "luid_": card0 becomes "card0
            // luid_card0", which keeps the cards apart.
            if (v) items.push_back({name + " luid_" + name, double(*v)});
        }
        if (items.empty()) return std::nullopt;
        return items;
    }

private:
    std::vector<std::pair<std::string, std::string>> cards_;
};

// NVIDIA's management library, loaded at run time and never unloaded.
class Nvml final : public GpuManagement {
public:
    using Temperature = int (*)(void*, int, unsigned*);
    // The library writes through a pointer to this, so the order and width of the two fields must
    // match its own declaration.
    struct Utilization {
        unsigned gpu;
        unsigned memory;
    };
    using Utilisation = int (*)(void*, Utilization*);
    Nvml(Temperature t, Utilisation u, void* device) : temperature_(t), utilisation_(u), device_(device) {}

    std::optional<uint32_t> temperature() override {
        unsigned v = 0;
        if (temperature_(device_, 0, &v) != 0) return std::nullopt;  // sensor 0: the GPU
        return v;
    }
    std::optional<uint32_t> utilisation() override {
        Utilization u{};
        if (utilisation_(device_, &u) != 0) return std::nullopt;
        return u.gpu;
    }

private:
    Temperature temperature_;
    Utilisation utilisation_;
    void* device_;
};

class LinuxStats final : public StatsSource {
public:
    LinuxStats(std::string proc, std::string sys, std::string disk, std::string nvml)
        : proc_(std::move(proc)), sys_(std::move(sys)), disk_(std::move(disk)), nvml_(std::move(nvml)) {}

    std::optional<CpuTimes> cpu_times() override {
        auto text = read_text(proc_ + "/stat");
        return text ? proc_stat_cpu(*text) : std::nullopt;
    }
    std::optional<MemoryStatus> memory() override {
        auto text = read_text(proc_ + "/meminfo");
        return text ? proc_meminfo(*text) : std::nullopt;
    }
    std::optional<std::vector<NetInterface>> interfaces() override {
        auto text = read_text(proc_ + "/net/dev");
        if (!text) return std::nullopt;
        std::vector<NetInterface> rows;
        for (auto& [name, rx, tx] : proc_net_dev(*text)) {
            std::string dir = sys_ + "/class/net/" + name;
            NetInterface row;
            row.received = rx;
            row.sent = tx;
            std::error_code ec;
            // The kernel gives an interface a "device" entry when hardware backs it; loopback and
            // bridges have none. An error in the check reads as not hardware.
            row.hardware = std::filesystem::exists(dir + "/device", ec);
            auto state = read_text(dir + "/operstate");
            // The file's text ends in a line break, hence the trim. States other than "up" count
            // as down, including the "unknown" that loopback reports.
            row.up = state && trim_space(*state) == "up";
            auto index = read_text(dir + "/ifindex");
            std::string_view rest = index ? std::string_view(*index) : std::string_view();
            auto id = number_at(rest);
            // An interface can go away between the read of net/dev and this one; without an index
            // it has no id, so its row is dropped.
            if (!id) continue;
            row.id = *id;
            rows.push_back(row);
        }
        return rows;
    }
    std::optional<uint64_t> disk_free() override {
        struct statvfs s {};
        if (::statvfs(disk_.c_str(), &s) != 0) return std::nullopt;
        // f_bavail leaves out the blocks reserved for root, and counts in units of f_frsize: 1000
        // blocks of 4096 give 4,096,000 bytes. Both are widened first, so the product is made in
        // 64 bits.
        return uint64_t(s.f_bavail) * uint64_t(s.f_frsize);
    }
    std::unique_ptr<GpuCounter> gpu_counter_open() override {
        std::vector<std::pair<std::string, std::string>> cards;
        std::error_code ec;
        std::filesystem::directory_iterator it(sys_ + "/class/drm", ec);
        if (ec) return nullptr;
        for (const auto& e : it) {
            std::string name = e.path().filename().string();
            // The directory also lists connectors, such as "card0-HDMI-A-1", and render nodes;
            // only names like "card0" are cards.
            if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
            std::string path = e.path().string() + "/device/gpu_busy_percent";
            // Not every driver offers this file. With no card left, the opener returns nullptr
            // rather than a counter that could never read.
            if (std::filesystem::exists(path, ec)) cards.emplace_back(name, path);
        }
        if (cards.empty()) return nullptr;
        return std::make_unique<DrmBusyCounter>(std::move(cards));
    }
    std::unique_ptr<GpuManagement> gpu_management_open() override {
        void* lib = ::dlopen(nvml_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        auto init = reinterpret_cast<int (*)()>(::dlsym(lib, "nvmlInit_v2"));
        auto by_index = reinterpret_cast<int (*)(unsigned, void**)>(::dlsym(lib, "nvmlDeviceGetHandleByIndex_v2"));
        auto temperature = reinterpret_cast<Nvml::Temperature>(::dlsym(lib, "nvmlDeviceGetTemperature"));
        auto utilisation = reinterpret_cast<Nvml::Utilisation>(::dlsym(lib, "nvmlDeviceGetUtilizationRates"));
        // All four calls are checked before the first is made, so Nvml never holds a null function
        // pointer.
        if (!init || !by_index || !temperature || !utilisation) return nullptr;
        // The library must be initialised before it is asked for a device. Its calls return 0 for
        // success.
        if (init() != 0) return nullptr;
        void* device = nullptr;
        if (by_index(0, &device) != 0) return nullptr;
        return std::make_unique<Nvml>(temperature, utilisation, device);
    }

private:
    std::string proc_, sys_, disk_, nvml_;
};

}  // namespace

std::optional<CpuTimes> proc_stat_cpu(std::string_view text) {
    // The space after "cpu" picks the line that sums all processors; "cpu0 " does not match. That
    // line must come first in the text.
    if (!text.starts_with("cpu ")) return std::nullopt;
    std::string_view rest = text.substr(4);
    size_t eol = rest.find('\n');
    if (eol != std::string_view::npos) rest = rest.substr(0, eol);
    // user nice system idle iowait irq softirq steal (guest time is inside user)
    uint64_t f[8] = {};
    int n = 0;
    for (; n < 8; ++n) {
        auto v = number_at(rest);
        if (!v) break;
        f[n] = *v;
    }
    // Idle is the fourth column, so fewer make the row useless. Later columns that are absent stay
    // 0 and add nothing.
    if (n < 4) return std::nullopt;
    CpuTimes t;
    // Waiting for input or output counts as idle. "cpu  10 0 5 80 5" gives idle 80 + 5 = 85 and
    // total 100.
    t.idle = f[3] + f[4];
    for (uint64_t v : f) t.total += v;
    return t;
}

std::optional<MemoryStatus> proc_meminfo(std::string_view text) {
    std::optional<uint64_t> total, available;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        // With no line break left, eol is npos and substr takes everything, so an unfinished last
        // line is still read.
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        // Gives the current line's figure in bytes if the line starts with `name`, else none:
        // "MemTotal: 16000 kB" gives 16,384,000.
        auto value = [&](std::string_view name) -> std::optional<uint64_t> {
            if (!line.starts_with(name)) return std::nullopt;
            std::string_view rest = line.substr(name.size());
            auto v = number_at(rest);
            if (!v) return std::nullopt;
            return *v * 1024;  // the file counts kB
        };
        if (auto v = value("MemTotal:")) total = v;
        if (auto v = value("MemAvailable:")) available = v;
    }
    // Both figures are required, so a text without MemAvailable gives no reading at all.
    if (!total || !available) return std::nullopt;
    return MemoryStatus{*total, *available};
}

std::vector<std::tuple<std::string, uint64_t, uint64_t>> proc_net_dev(std::string_view text) {
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> rows;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // the two heading lines
        std::string_view name = trim_space(line.substr(0, colon));
        std::string_view rest = line.substr(colon + 1);
        // Eight receive columns come before the send columns, so received octets are f[0] and sent
        // octets are f[8]. Nine numbers are the least that reach both; a shorter row is dropped.
        uint64_t f[9] = {};
        int n = 0;
        for (; n < 9; ++n) {
            auto v = number_at(rest);
            if (!v) break;
            f[n] = *v;
        }
        if (n < 9 || name.empty()) continue;
        rows.emplace_back(std::string(name), f[0], f[8]);
    }
    return rows;
}

std::shared_ptr<StatsSource> linux_stats_source(std::string proc, std::string sys, std::string disk,
                                                std::string nvml_library) {
    return std::make_shared<LinuxStats>(std::move(proc), std::move(sys), std::move(disk), std::move(nvml_library));
}

}  // namespace morvik
