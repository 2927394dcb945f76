// The simulated USB host: sysfs tree, device nodes and usbfs requests.
#include "usbsrv/usb_sim.h"

#include "runtime/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

int fail(int error)
{
    errno = error;
    return -1;
}

void writeFile(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return;
    fputs(text.c_str(), f);
    fputc('\n', f);
    fclose(f);
}

std::string format(const char *fmt, unsigned value)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, fmt, value);
    return buffer;
}

// "1-1.2" -> bus 1, path "1.2".
bool splitSysName(const std::string &name, int &bus, std::string &path)
{
    const size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 >= name.size())
        return false;
    for (size_t i = 0; i < dash; ++i)
        if (!isdigit(uint8_t(name[i])))
            return false;
    for (size_t i = dash + 1; i < name.size(); ++i)
        if (!isdigit(uint8_t(name[i])) && name[i] != '.')
            return false;
    bus = atoi(name.c_str());
    path = name.substr(dash + 1);
    return bus >= 1 && bus <= 127 && path.front() != '.' && path.back() != '.' &&
           path.find("..") == std::string::npos;
}

std::vector<uint8_t> utf16Descriptor(const std::string &utf8)
{
    std::vector<uint8_t> out{0, 3};
    for (size_t i = 0; i < utf8.size();) {
        uint32_t c = uint8_t(utf8[i]);
        int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        if (extra)
            c &= 0x3f >> extra;
        ++i;
        for (int k = 0; k < extra && i < utf8.size(); ++k, ++i)
            c = c << 6 | (uint8_t(utf8[i]) & 0x3f);
        if (c > 0xffff)
            c = 0xfffd;
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    out[0] = uint8_t(std::min<size_t>(out.size(), 254));
    out.resize(out[0]);
    return out;
}

} // namespace

struct SimUsbHost::Device {
    SimDeviceModel model;
    std::string sysName;
    std::string devpath;
    int bus = 0;
    int devnum = 0;
    bool connected = true;
    int activeConfig = -1;                // index into model.configs
    std::map<uint8_t, uint8_t> altSetting; // interface -> alternate setting
    std::map<uint8_t, int> claimedBy;      // interface -> node descriptor
    std::set<uint8_t> halted;
    std::map<uint8_t, std::pair<int, int>> isoFaults; // endpoint -> {packet, status} of its next iso URB
    std::set<uint8_t> stuck; // endpoints that never complete (time-outs)
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> inData; // IN endpoint -> queued data
    std::map<uint8_t, size_t> inTaken; // bytes of the first queued chunk already read

    const SimConfig *config() const
    {
        return activeConfig >= 0 && size_t(activeConfig) < model.configs.size() ? &model.configs[size_t(activeConfig)]
                                                                                : nullptr;
    }
    const SimInterface *currentInterface(uint8_t number) const
    {
        const SimConfig *c = config();
        if (!c)
            return nullptr;
        auto alt = altSetting.find(number);
        const uint8_t wanted = alt == altSetting.end() ? 0 : alt->second;
        for (const auto &i : c->interfaces)
            if (i.number == number && i.alternate == wanted)
                return &i;
        return nullptr;
    }
    // The endpoint in the current settings and the interface it belongs to.
    const SimEndpoint *endpoint(uint8_t address, uint8_t *interface) const
    {
        const SimConfig *c = config();
        if (!c)
            return nullptr;
        for (const auto &i : c->interfaces) {
            if (currentInterface(i.number) != &i)
                continue;
            for (const auto &e : i.endpoints)
                if (e.address == address) {
                    if (interface)
                        *interface = i.number;
                    return &e;
                }
        }
        return nullptr;
    }
};

namespace {

struct PendingUrb {
    usbdevfs_urb *urb = nullptr;
    int status = 0;
    int actual = 0;
    std::vector<std::pair<unsigned, int>> packets; // actual length, status
    std::vector<uint8_t> data; // IN data, copied into the URB's buffer when reaped
};

} // namespace

struct SimUsbHost::Node {
    int fd = -1;
    int readEnd = -1;
    int flags = 0;
    bool writable = false;
    size_t readPos = 0;
    std::shared_ptr<Device> device;
    std::vector<PendingUrb> pending; // in the "kernel"
    std::deque<PendingUrb> done;     // waiting to be reaped
};

SimUsbHost::SimUsbHost() = default;

SimUsbHost::~SimUsbHost()
{
    stopControl();
    for (auto &[fd, node] : nodes_) {
        ::close(node->fd);
        ::close(node->readEnd);
    }
}

std::string SimUsbHost::sysfsRoot() { return appPath("/sys"); }
std::string SimUsbHost::nodeRoot() { return appPath("/dev/bus/usb"); }

int SimUsbHost::prepareSysfs()
{
    std::error_code ec;
    fs::create_directories(sysfsRoot() + "/bus/usb/devices", ec);
    return ec ? 0 : 1;
}

int SimUsbHost::makeNode(const char *path, unsigned, unsigned)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    ::close(fd);
    return 0;
}

void SimUsbHost::writeSysfs(const Device &d)
{
    const std::string dir = sysfsRoot() + "/bus/usb/devices/" + d.sysName;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::vector<uint8_t> desc = d.model.descriptors();
    auto field16 = [&](size_t offset) { return desc.size() >= offset + 2 ? unsigned(desc[offset] | desc[offset + 1] << 8) : 0u; };
    auto field8 = [&](size_t offset) { return desc.size() > offset ? unsigned(desc[offset]) : 0u; };
    writeFile(dir + "/busnum", format("%u", unsigned(d.bus)));
    writeFile(dir + "/devnum", format("%u", unsigned(d.devnum)));
    writeFile(dir + "/devpath", d.devpath);
    writeFile(dir + "/speed", d.model.speed);
    char version[16];
    snprintf(version, sizeof version, "%2x.%02x", field16(2) >> 8, field16(2) & 0xff);
    writeFile(dir + "/version", version);
    writeFile(dir + "/idVendor", format("%04x", field16(8)));
    writeFile(dir + "/idProduct", format("%04x", field16(10)));
    writeFile(dir + "/bcdDevice", format("%04x", field16(12)));
    writeFile(dir + "/bDeviceClass", format("%02x", field8(4)));
    writeFile(dir + "/bDeviceSubClass", format("%02x", field8(5)));
    writeFile(dir + "/bNumConfigurations", format("%u", field8(17)));
    const SimConfig *config = d.model.configs.empty() ? nullptr : &d.model.configs[0];
    writeFile(dir + "/bMaxPower", format("%umA", config ? config->maxPower * 2u : 0u));
    writeFile(dir + "/dev", format("189:%u", unsigned((d.bus - 1) * 128 + d.devnum - 1)));
    if (!d.model.sysManufacturer.empty())
        writeFile(dir + "/manufacturer", d.model.sysManufacturer);
    if (!d.model.sysProduct.empty())
        writeFile(dir + "/product", d.model.sysProduct);
    if (!d.model.sysSerial.empty())
        writeFile(dir + "/serial", d.model.sysSerial);
    if (config)
        for (const auto &i : config->interfaces) {
            if (i.alternate != 0)
                continue;
            const std::string idir = dir + ":" + std::to_string(config->value) + "." + std::to_string(i.number);
            fs::create_directories(idir, ec);
            writeFile(idir + "/bInterfaceClass", format("%02x", i.cls));
        }
}

int SimUsbHost::plug(const SimDeviceModel &model, const std::string &sysName)
{
    int bus = 0;
    std::string path;
    if (!splitSysName(sysName, bus, path))
        return -1;
    std::lock_guard lock(mutex_);
    if (devices_.count(sysName))
        return -1;
    auto d = std::make_shared<Device>();
    d->model = model;
    d->sysName = sysName;
    d->devpath = path;
    d->bus = bus;
    int &next = nextDevnum_[bus];
    next = next < 2 || next >= 127 ? 2 : next + 1; // 1 is the root hub
    d->devnum = next;
    d->activeConfig = model.configs.empty() ? -1 : 0; // the kernel chooses the first
    devices_[sysName] = d;
    writeSysfs(*d);
    log_.push_back("PLUG " + model.kind + " " + sysName);
    return d->devnum;
}

bool SimUsbHost::unplug(const std::string &sysName)
{
    std::lock_guard lock(mutex_);
    auto it = devices_.find(sysName);
    if (it == devices_.end())
        return false;
    std::shared_ptr<Device> d = it->second;
    devices_.erase(it);
    d->connected = false;
    std::error_code ec;
    const std::string base = sysfsRoot() + "/bus/usb/devices/";
    for (const auto &entry : fs::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == sysName || name.rfind(sysName + ":", 0) == 0)
            fs::remove_all(entry.path(), ec);
    }
    for (auto &[fd, node] : nodes_) {
        if (node->device != d)
            continue;
        for (auto &p : node->pending) {
            p.status = -ESHUTDOWN;
            node->done.push_back(p);
        }
        node->pending.clear();
        updateReadiness(*node);
    }
    log_.push_back("UNPLUG " + sysName);
    return true;
}

void SimUsbHost::unplugAll()
{
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex_);
        for (const auto &[name, d] : devices_)
            names.push_back(name);
    }
    for (const auto &name : names)
        unplug(name);
    std::lock_guard lock(mutex_);
    log_.clear();
}

bool SimUsbHost::feed(const std::string &sysName, uint8_t endpoint, const std::vector<uint8_t> &data)
{
    std::lock_guard lock(mutex_);
    auto it = devices_.find(sysName);
    if (it == devices_.end() || !(endpoint & 0x80))
        return false;
    it->second->inData[endpoint].push_back(data);
    progress(*it->second);
    return true;
}

bool SimUsbHost::stall(const std::string &sysName, uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    auto it = devices_.find(sysName);
    if (it == devices_.end())
        return false;
    it->second->halted.insert(endpoint);
    progress(*it->second);
    return true;
}

bool SimUsbHost::isoFault(const std::string &sysName, uint8_t endpoint, int packet, int status)
{
    std::lock_guard lock(mutex_);
    auto it = devices_.find(sysName);
    if (it == devices_.end())
        return false;
    it->second->isoFaults[endpoint] = {packet, status};
    return true;
}

bool SimUsbHost::stick(const std::string &sysName, uint8_t endpoint, bool stuck)
{
    std::lock_guard lock(mutex_);
    auto it = devices_.find(sysName);
    if (it == devices_.end())
        return false;
    if (stuck)
        it->second->stuck.insert(endpoint);
    else
        it->second->stuck.erase(endpoint);
    return true;
}

std::string SimUsbHost::list()
{
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto &[name, d] : devices_) {
        char line[128];
        snprintf(line, sizeof line, "%s %s bus %d dev %d %04x:%04x\n", name.c_str(), d->model.kind.c_str(), d->bus,
                 d->devnum, d->model.vendor, d->model.product);
        out += line;
    }
    return out;
}

std::vector<std::string> SimUsbHost::takeLog()
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.swap(log_);
    return out;
}

// Keeps the node's pipe full (not writable) while nothing can be reaped;
// after unplug it stays writable and reports an error, as usbfs does.
void SimUsbHost::updateReadiness(Node &node)
{
    const bool gone = !node.device->connected;
    const bool want = !node.done.empty() || gone;
    if (want && !node.writable) {
        char sink[4096];
        while (::read(node.readEnd, sink, sizeof sink) > 0) {
        }
        node.writable = true;
    } else if (!want && node.writable) {
        static const char fill[4096] = {};
        while (::write(node.fd, fill, sizeof fill) > 0) {
        }
        node.writable = false;
    }
    if (gone && node.readEnd >= 0) {
        ::close(node.readEnd);
        node.readEnd = -1;
    }
}

int SimUsbHost::open(const char *path, int flags)
{
    struct stat st;
    if (::stat(path, &st) != 0)
        return -1;
    unsigned bus = 0, devnum = 0;
    const std::string p(path);
    const size_t slash = p.rfind('/');
    const size_t slash2 = slash == std::string::npos || slash == 0 ? std::string::npos : p.rfind('/', slash - 1);
    if (slash2 == std::string::npos || sscanf(p.c_str() + slash2 + 1, "%u/%u", &bus, &devnum) != 2)
        return fail(ENXIO);
    std::lock_guard lock(mutex_);
    std::shared_ptr<Device> device;
    for (const auto &[name, d] : devices_)
        if (d->bus == int(bus) && d->devnum == int(devnum))
            device = d;
    if (!device)
        return fail(ENODEV);
    int pipeFds[2];
    if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
    auto node = std::make_unique<Node>();
    node->fd = pipeFds[1];
    node->readEnd = pipeFds[0];
    node->flags = flags;
    node->device = device;
    node->writable = true;
    updateReadiness(*node);
    const int fd = node->fd;
    nodes_[fd] = std::move(node);
    return fd;
}

ssize_t SimUsbHost::read(int fd, void *buffer, size_t size)
{
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(fd);
    if (it == nodes_.end())
        return fail(EBADF);
    Node &node = *it->second;
    if (!node.device->connected)
        return fail(ENODEV);
    const std::vector<uint8_t> all = node.device->model.descriptors();
    if (node.readPos >= all.size())
        return 0;
    const size_t n = std::min(size, all.size() - node.readPos);
    memcpy(buffer, all.data() + node.readPos, n);
    node.readPos += n;
    return ssize_t(n);
}

int SimUsbHost::close(int fd)
{
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(fd);
    if (it == nodes_.end())
        return fail(EBADF);
    Node &node = *it->second;
    for (auto c = node.device->claimedBy.begin(); c != node.device->claimedBy.end();)
        c = c->second == fd ? node.device->claimedBy.erase(c) : std::next(c);
    ::close(node.fd);
    if (node.readEnd >= 0)
        ::close(node.readEnd);
    nodes_.erase(it);
    return 0;
}

int SimUsbHost::ioctl(int fd, unsigned long request, void *arg)
{
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(fd);
    if (it == nodes_.end())
        return fail(EBADF);
    Node &node = *it->second;
    Device &d = *node.device;

    if (request == USBDEVFS_REAPURBNDELAY) {
        if (node.done.empty())
            return fail(d.connected ? EAGAIN : ENODEV);
        PendingUrb p = node.done.front();
        node.done.pop_front();
        p.urb->status = p.status;
        p.urb->actual_length = p.actual;
        // As usbfs: IN data reaches the caller's buffer only now, and for an
        // iso URB the whole packet sum is copied, whatever was allocated.
        if (!p.data.empty() && p.urb->buffer)
            memcpy(p.urb->buffer, p.data.data(), p.data.size());
        if (p.urb->type == USBDEVFS_URB_TYPE_ISO)
            for (size_t k = 0; k < p.packets.size(); ++k) {
                p.urb->iso_frame_desc[k].actual_length = p.packets[k].first;
                p.urb->iso_frame_desc[k].status = unsigned(p.packets[k].second);
            }
        *static_cast<void **>(arg) = p.urb;
        updateReadiness(node);
        return 0;
    }
    if (!d.connected)
        return fail(ENODEV);

    switch (request) {
    case USBDEVFS_CONTROL:
        return controlRequest(node, *static_cast<usbdevfs_ctrltransfer *>(arg));
    case USBDEVFS_SUBMITURB:
        return submitUrb(node, static_cast<usbdevfs_urb *>(arg));
    case USBDEVFS_DISCARDURB: {
        for (size_t i = 0; i < node.pending.size(); ++i)
            if (node.pending[i].urb == arg) {
                finish(node, i, -ECONNRESET);
                return 0;
            }
        return fail(EINVAL);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        const unsigned number = *static_cast<unsigned *>(arg);
        if (number >= 32)
            return fail(EINVAL);
        const uint8_t ifnum = uint8_t(number);
        auto owner = d.claimedBy.find(ifnum);
        if (request == USBDEVFS_RELEASEINTERFACE) {
            if (owner == d.claimedBy.end() || owner->second != fd)
                return fail(EINVAL);
            d.claimedBy.erase(owner);
            log_.push_back("RELEASE " + d.sysName + " " + std::to_string(number));
            return 0;
        }
        const SimInterface *i = d.currentInterface(ifnum);
        if (!i)
            return fail(ENOENT);
        if (owner != d.claimedBy.end())
            return owner->second == fd ? 0 : fail(EBUSY);
        if (i->kernelDriver)
            return fail(EBUSY);
        d.claimedBy[ifnum] = fd;
        log_.push_back("CLAIM " + d.sysName + " " + std::to_string(number));
        return 0;
    }
    case USBDEVFS_SETINTERFACE: {
        auto *s = static_cast<usbdevfs_setinterface *>(arg);
        const uint8_t ifnum = uint8_t(s->interface);
        if (s->interface >= 32 || !d.currentInterface(ifnum))
            return fail(EINVAL);
        auto owner = d.claimedBy.find(ifnum);
        if (owner != d.claimedBy.end() && owner->second != fd)
            return fail(EBUSY);
        bool found = false;
        for (const auto &i : d.config()->interfaces)
            found = found || (i.number == ifnum && i.alternate == s->altsetting);
        if (!found)
            return fail(EINVAL);
        d.claimedBy[ifnum] = fd; // usbfs claims it implicitly
        d.altSetting[ifnum] = uint8_t(s->altsetting);
        log_.push_back("SETINTERFACE " + d.sysName + " " + std::to_string(s->interface) + " " +
                       std::to_string(s->altsetting));
        return 0;
    }
    case USBDEVFS_SETCONFIGURATION: {
        const int value = *static_cast<int *>(arg);
        int index = -1;
        if (value > 0) {
            for (size_t i = 0; i < d.model.configs.size(); ++i)
                if (d.model.configs[i].value == value)
                    index = int(i);
            if (index < 0)
                return fail(EINVAL);
        }
        if (!d.claimedBy.empty())
            return fail(EBUSY);
        if (const SimConfig *c = d.config())
            for (const auto &i : c->interfaces)
                if (i.kernelDriver)
                    return fail(EBUSY);
        d.activeConfig = index;
        d.altSetting.clear();
        d.halted.clear();
        log_.push_back("SETCONFIG " + d.sysName + " " + std::to_string(value));
        return 0;
    }
    case USBDEVFS_CLEAR_HALT: {
        const unsigned ep = *static_cast<unsigned *>(arg);
        uint8_t ifnum = 0;
        if (ep > 0xff || !d.endpoint(uint8_t(ep), &ifnum))
            return fail(ENOENT);
        auto owner = d.claimedBy.find(ifnum);
        if (owner != d.claimedBy.end() && owner->second != fd)
            return fail(EBUSY);
        d.halted.erase(uint8_t(ep));
        log_.push_back("CLEARHALT " + d.sysName + " " + format("%02x", ep));
        return 0;
    }
    case USBDEVFS_RESET:
        d.halted.clear();
        for (auto &[f, n] : nodes_)
            if (n->device.get() == &d)
                while (!n->pending.empty())
                    finish(*n, 0, -ENOENT);
        log_.push_back("RESET " + d.sysName);
        return 0;
    default:
        // USBFS_BOARD_REQUEST included: a stock kernel does not know it.
        if (request == USBFS_BOARD_REQUEST)
            log_.push_back("BOARDREQ " + d.sysName);
        return fail(ENOTTY);
    }
}

int SimUsbHost::controlRequest(Node &node, usbdevfs_ctrltransfer &ctrl)
{
    Device &d = *node.device;
    if (d.model.controlTimesOut)
        return fail(ETIMEDOUT);
    const bool in = ctrl.bRequestType & 0x80;
    std::vector<uint8_t> answer;
    const uint8_t type = uint8_t(ctrl.wValue >> 8), index = uint8_t(ctrl.wValue);
    if (ctrl.bRequestType == 0x80 && ctrl.bRequest == 6) {
        if (type == 1) {
            answer = d.model.descriptors();
            answer.resize(std::min<size_t>(answer.size(), 18));
        } else if (type == 2) {
            if (!d.model.raw.empty()) {
                const auto &raw = d.model.raw;
                if (index != 0 || raw.size() <= 18)
                    return fail(EPIPE);
                answer.assign(raw.begin() + 18, raw.end());
            } else {
                answer = d.model.configDescriptor(index);
                if (answer.empty())
                    return fail(EPIPE);
            }
        } else if (type == 3) {
            if (index == 0) {
                if (d.model.languages.empty())
                    return fail(EPIPE);
                answer = {uint8_t(2 + 2 * d.model.languages.size()), 3};
                for (uint16_t lang : d.model.languages) {
                    answer.push_back(uint8_t(lang));
                    answer.push_back(uint8_t(lang >> 8));
                }
            } else {
                auto s = d.model.strings.find({ctrl.wIndex, index});
                if (s == d.model.strings.end())
                    return fail(EPIPE);
                answer = utf16Descriptor(s->second);
            }
        } else
            return fail(EPIPE);
    } else if (ctrl.bRequestType == 0x80 && ctrl.bRequest == 0) {
        answer = {0, 0};
    } else if (ctrl.bRequestType == 0x80 && ctrl.bRequest == 8) {
        const SimConfig *c = d.config();
        answer = {uint8_t(c ? c->value : 0)};
    } else if (ctrl.bRequestType == 0xc0 && ctrl.bRequest == 1) {
        const char *id = "SIMVENDOR";
        answer.assign(id, id + strlen(id));
    } else if ((ctrl.bRequestType & 0x60) == 0x40 && !in) {
        log_.push_back("VENDOROUT " + d.sysName + " " + format("%02x", ctrl.bRequest));
        return 0;
    } else
        return fail(EPIPE);
    const size_t n = std::min<size_t>(answer.size(), ctrl.wLength);
    if (n && !ctrl.data)
        return fail(EFAULT);
    if (n)
        memcpy(ctrl.data, answer.data(), n);
    return int(n);
}

void SimUsbHost::finish(Node &node, size_t pendingIndex, int status)
{
    PendingUrb p = node.pending[pendingIndex];
    p.status = status;
    node.pending.erase(node.pending.begin() + long(pendingIndex));
    node.done.push_back(p);
    updateReadiness(node);
}

int SimUsbHost::submitUrb(Node &node, usbdevfs_urb *urb)
{
    Device &d = *node.device;
    if (!urb || urb->type > USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 0)
        return fail(EINVAL);
    uint8_t ifnum = 0;
    const SimEndpoint *ep = d.endpoint(urb->endpoint, &ifnum);
    if (!ep)
        return fail(ENOENT);
    static const uint8_t kTypeOf[] = {USBDEVFS_URB_TYPE_CONTROL, USBDEVFS_URB_TYPE_ISO, USBDEVFS_URB_TYPE_BULK,
                                      USBDEVFS_URB_TYPE_INTERRUPT};
    if (kTypeOf[ep->attributes & 3] != urb->type)
        return fail(EINVAL);
    auto owner = d.claimedBy.find(ifnum);
    if (owner != d.claimedBy.end() && owner->second != node.fd)
        return fail(EBUSY);
    d.claimedBy[ifnum] = node.fd;
    if (urb->buffer_length && !urb->buffer)
        return fail(EFAULT);
    if (urb->type == USBDEVFS_URB_TYPE_ISO && (urb->number_of_packets <= 0 || urb->number_of_packets > 128))
        return fail(EINVAL);

    PendingUrb p;
    p.urb = urb;
    node.pending.push_back(p);
    const size_t at = node.pending.size() - 1;
    const bool in = urb->endpoint & 0x80;
    if (d.halted.count(urb->endpoint)) {
        finish(node, at, -EPIPE);
    } else if (urb->type == USBDEVFS_URB_TYPE_ISO) {
        PendingUrb &q = node.pending[at];
        int total = 0;
        for (int k = 0; k < urb->number_of_packets; ++k) {
            const unsigned length = urb->iso_frame_desc[k].length;
            const unsigned actual = in ? std::min<unsigned>(length, ep->maxPacket) : length;
            int status = 0;
            auto fault = d.isoFaults.find(urb->endpoint);
            if (fault != d.isoFaults.end() && fault->second.first == k) {
                status = fault->second.second;
                d.isoFaults.erase(fault);
            }
            if (in) {
                q.data.resize(size_t(total) + length);
                memset(q.data.data() + total, 0xa0 + k % 16, status ? 0 : actual);
            }
            q.packets.emplace_back(status ? 0 : actual, status);
            total += int(length);
        }
        q.actual = in ? 0 : total;
        for (auto &pk : q.packets)
            if (in)
                q.actual += int(pk.first);
        finish(node, at, 0);
    } else if (!in && d.stuck.count(urb->endpoint)) {
        // Never completes: the client's time-out discards it.
    } else if (!in) {
        node.pending[at].actual = urb->buffer_length;
        const uint8_t peer = uint8_t(urb->endpoint | 0x80);
        if (urb->type == USBDEVFS_URB_TYPE_BULK && d.endpoint(peer, nullptr) && urb->buffer_length) {
            auto *bytes = static_cast<uint8_t *>(urb->buffer);
            d.inData[peer].emplace_back(bytes, bytes + urb->buffer_length);
        }
        finish(node, at, 0);
        progress(d);
    } else {
        progress(d);
    }
    return 0;
}

// Completes IN URBs from the data queued for their endpoints, oldest first.
void SimUsbHost::progress(Device &device)
{
    for (auto &[fd, node] : nodes_) {
        if (node->device.get() != &device)
            continue;
        for (size_t i = 0; i < node->pending.size();) {
            usbdevfs_urb *urb = node->pending[i].urb;
            if (device.halted.count(urb->endpoint)) {
                finish(*node, i, -EPIPE);
                continue;
            }
            auto &queue = device.inData[urb->endpoint];
            if (!(urb->endpoint & 0x80) || queue.empty()) {
                ++i;
                continue;
            }
            std::vector<uint8_t> &bytes = node->pending[i].data;
            size_t got = 0;
            const size_t want = size_t(urb->buffer_length);
            if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
                got = std::min(want, queue.front().size());
                bytes.assign(queue.front().begin(), queue.front().begin() + long(got));
                queue.pop_front();
            } else {
                size_t &taken = device.inTaken[urb->endpoint]; // of the front chunk
                while (got < want && !queue.empty()) {
                    auto &chunk = queue.front();
                    const size_t n = std::min(want - got, chunk.size() - taken);
                    bytes.insert(bytes.end(), chunk.begin() + long(taken), chunk.begin() + long(taken + n));
                    got += n;
                    taken += n;
                    if (taken == chunk.size()) {
                        queue.pop_front();
                        taken = 0;
                    }
                }
            }
            node->pending[i].actual = int(got);
            finish(*node, i, 0);
        }
    }
}

SimUsbHost *simUsbHost()
{
    return dynamic_cast<SimUsbHost *>(&usbHost());
}

UsbHost *newSimUsbHostFromEnvironment()
{
    auto *host = new SimUsbHost;
    host->prepareSysfs();
    if (const char *plug = getenv("ZEPD_USB_PLUG")) {
        std::stringstream list(plug);
        std::string item;
        while (std::getline(list, item, ',')) {
            const size_t at = item.find('@');
            SimDeviceModel model;
            if (at == std::string::npos || !simDeviceModel(item.substr(0, at), model) ||
                host->plug(model, item.substr(at + 1)) < 0)
                fprintf(stderr, "ZEPD_USB_PLUG: cannot plug \"%s\"\n", item.c_str());
        }
    }
    host->startControl(appPath("/var/run/usbsim.sock"));
    return host;
}
