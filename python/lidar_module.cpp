// `import lidar`: liblidar's API for Python. Every call that waits for the
// board or the stream lets go of the GIL while it waits; scans come as NumPy
// arrays over the library's own buffers (no copy per point); failures raise
// lidar.Error with the library's code.

#include "lidar/lidar.h"

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <sstream>

namespace py = pybind11;
using namespace lidar;

namespace {

// Unknown text is refused with the library's own Error, so Python sees lidar.Error with a code
// just as for a failed call. The constructors call this before they open a port or a file.
ScanMode mode_of(const std::string& mode)
{
    if (mode == "frames")
        return ScanMode::frames;
    if (mode == "revolutions")
        return ScanMode::revolutions;
    throw Error(ErrorCode::invalid_argument, "mode must be 'frames' or 'revolutions', not '" + mode + "'");
}

// A view of one of the scan's arrays; the array keeps the scan alive.
template <typename T>
py::array_t<T> view(const py::object& owner, const std::vector<T>& values)
{
    // Passing an owner makes NumPy refer to the vector's memory instead of copying it, with a
    // stride of one element. The vector must therefore not be resized or reassigned once a view
    // exists, since its memory could move.
    py::array_t<T> a({py::ssize_t(values.size())}, {py::ssize_t(sizeof(T))}, values.data(), owner);
    // pybind11 marks an array over foreign memory as writable. Clearing the flag makes an
    // assignment from Python raise an error; otherwise it would change the scan for every other
    // holder of it.
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return a;
}

py::dict counters_dict(const ScanCounters& c)
{
    py::dict d;
    d["frames"] = c.frames;
    d["points"] = c.points;
    d["lost"] = c.lost;
    d["dropped"] = c.dropped;
    d["decode_errors"] = c.decode_errors;
    return d;
}

// Moves the scan into the shared_ptr that is the Python class's holder, so the points are not
// copied. An empty optional becomes null, which Python sees as None and which __next__ takes as
// the end.
std::shared_ptr<Scan> shared(std::optional<Scan>&& s)
{
    return s ? std::make_shared<Scan>(std::move(*s)) : nullptr;
}

// Waits for the stream's next scan with the GIL released, in short steps so
// that Ctrl-C is seen; nothing after `timeout_s` (negative: wait on).
std::shared_ptr<Scan> wait_next(ScanStream& stream, double timeout_s)
{
    constexpr double STEP_S = 0.2;
    double left = timeout_s;
    for (;;) {
        // With timeout_s 0.5 the steps are 0.2, 0.2 and 0.1; with 0 the stream is asked once, with
        // a wait of 0. A negative limit uses full steps throughout.
        const double step = timeout_s < 0 ? STEP_S : std::min(STEP_S, left);
        std::optional<Scan> s;
        {
            // No Python object may be touched in this block. The GIL is back at its closing brace,
            // before the scan is wrapped or signals are checked.
            py::gil_scoped_release release;
            s = stream.next(step);
        }
        if (s)
            return shared(std::move(s));
        // While C++ code runs, Python's signal handlers wait for this call, which needs the GIL. A
        // non-zero result means that a handler raised, as for Ctrl-C, and error_already_set
        // carries that exception on to the caller.
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (!stream.is_open())
            return nullptr;
        // left goes down by the step asked for, not by measured time. The test on timeout_s comes
        // first, so an unlimited wait leaves it alone.
        if (timeout_s >= 0 && (left -= step) <= 0)
            return nullptr;
    }
}

// What Python holds as ScanStream: the library's stream plus the iteration limit and a closed
// flag. The flag is read and written only with the GIL held, which takes the place of a lock.
struct PyScanStream {
    std::unique_ptr<ScanStream> stream;
    double timeout_s = -1;  // how long iteration waits for a scan before it ends; negative: for ever
    bool closed = false;
};

}  // namespace

// Runs on import. The GIL is released in two ways: a call_guard covers the whole C++ call, after
// the arguments are converted and before the result is, while a release inside a lambda starts
// only after the steps that come first, such as reading a Python object or checking an argument.
PYBIND11_MODULE(lidar, m)
{
    m.doc() = "The LiDAR board from Python: discovery, the board's jobs and the scan stream (liblidar).";
    m.attr("__version__") = version();

    // Kept for the life of the process: translating an error needs it to the end.
    static py::handle error_type = py::exception<Error>(m, "Error", PyExc_RuntimeError).release();
    error_type.attr("__doc__") = "A failed call; .code is one of unreachable, timeout, nack, verify_failed, "
                                 "check_failed, file_error, invalid_argument";
    // The lambda can capture nothing, as pybind11 keeps it as a plain function pointer; it reaches
    // error_type because that is static. Exceptions other than Error leave the lambda again and go
    // to the translators registered earlier.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const Error& e) {
            py::object instance = error_type(e.what());
            instance.attr("code") = e.code_name();
            PyErr_SetObject(error_type.ptr(), instance.ptr());
        }
    });

    // There is no constructor and the fields are read-only, so Python gets these objects only from
    // discover().
    py::class_<DiscoveredBoard>(m, "DiscoveredBoard")
        .def_readonly("ip", &DiscoveredBoard::ip)
        .def_readonly("source_ip", &DiscoveredBoard::source_ip)
        .def_readonly("mac", &DiscoveredBoard::mac)
        .def_readonly("model", &DiscoveredBoard::model)
        .def_readonly("product_name", &DiscoveredBoard::product_name)
        .def_readonly("serial", &DiscoveredBoard::serial)
        .def_readonly("part_number", &DiscoveredBoard::part_number)
        .def_readonly("firmware", &DiscoveredBoard::firmware)
        .def_readonly("status", &DiscoveredBoard::status)
        .def_readonly("tcp_port", &DiscoveredBoard::tcp_port)
        .def_readonly("udp_port", &DiscoveredBoard::udp_port)
        .def("__repr__", [](const DiscoveredBoard& b) {
            return "<lidar.DiscoveredBoard " + b.ip + ":" + std::to_string(b.tcp_port) + " " + b.mac + ">";
        });

    m.def(
        "discover",
        [](double timeout, const std::string& target, int target_port, int local_port) {
            DiscoverOptions o;
            o.target = target;
            o.target_port = target_port;
            o.local_port = local_port;
            return discover(timeout, o);
        },
        py::arg("timeout") = 2.0, py::arg("target") = "", py::arg("target_port") = 0, py::arg("local_port") = -1,
        py::call_guard<py::gil_scoped_release>(),
        "Broadcasts discovery requests and returns the boards that answered within `timeout` seconds.");

    py::class_<BoardInfo>(m, "BoardInfo")
        .def_readonly("firmware", &BoardInfo::firmware)
        .def_readonly("hardware", &BoardInfo::hardware)
        .def_readonly("bootloader", &BoardInfo::bootloader)
        .def_readonly("protocol", &BoardInfo::protocol)
        .def_readonly("config", &BoardInfo::config)
        .def_readonly("calibration", &BoardInfo::calibration)
        .def_readonly("product_name", &BoardInfo::product_name)
        .def_readonly("model", &BoardInfo::model)
        .def_readonly("serial", &BoardInfo::serial)
        .def_readonly("part_number", &BoardInfo::part_number)
        .def_readonly("hardware_rev", &BoardInfo::hardware_rev);

    py::class_<NetworkConfig>(m, "NetworkConfig")
        .def_readonly("ip", &NetworkConfig::ip)
        .def_readonly("mask", &NetworkConfig::mask)
        .def_readonly("gateway", &NetworkConfig::gateway)
        .def_readonly("broadcast", &NetworkConfig::broadcast)
        .def_readonly("remote_ip", &NetworkConfig::remote_ip)
        .def_readonly("mac", &NetworkConfig::mac)
        .def_readonly("tcp_port", &NetworkConfig::tcp_port)
        .def_readonly("udp_port", &NetworkConfig::udp_port)
        .def_readonly("remote_port", &NetworkConfig::remote_port)
        .def_readonly("discovery_port", &NetworkConfig::discovery_port)
        .def_readonly("broadcast_port", &NetworkConfig::broadcast_port)
        .def_readonly("config_source", &NetworkConfig::config_source)
        .def_readonly("use_flash_config", &NetworkConfig::use_flash_config);

    py::class_<MotorTestStep>(m, "MotorTestStep")
        .def_readonly("step", &MotorTestStep::step)
        .def_readonly("passed", &MotorTestStep::passed);
    py::class_<MotorTestResult>(m, "MotorTestResult")
        .def_readonly("passed", &MotorTestResult::passed)
        .def_readonly("steps", &MotorTestResult::steps)
        .def_readonly("speed_hz", &MotorTestResult::speed_hz)
        .def_readonly("message", &MotorTestResult::message);

    // payload is built as bytes by hand, because the automatic conversion would turn a vector of
    // bytes into a list of ints. Giving the size keeps zero bytes inside it.
    py::class_<Reply>(m, "Reply")
        .def_readonly("code", &Reply::code)
        .def_readonly("name", &Reply::name)
        .def_property_readonly(
            "payload",
            [](const Reply& r) { return py::bytes(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()); })
        .def_readonly("decoded", &Reply::decoded)
        .def_readonly("log", &Reply::log);

    py::class_<UpgradeResult>(m, "UpgradeResult")
        .def_readonly("firmware_before", &UpgradeResult::firmware_before)
        .def_readonly("firmware_after", &UpgradeResult::firmware_after)
        .def_readonly("size", &UpgradeResult::size)
        .def_readonly("crc32", &UpgradeResult::crc32);

    py::class_<Board>(m, "Board", "One board's command link; every call waits for the board, with a time limit.")
        .def(py::init([](const std::string& host, int port, double reply_timeout, double job_timeout) {
                 BoardOptions o;
                 o.reply_timeout_s = reply_timeout;
                 o.job_timeout_s = job_timeout;
                 return std::make_unique<Board>(host, port, o);
             }),
             py::arg("host"), py::arg("port") = 6000, py::arg("reply_timeout") = 2.0, py::arg("job_timeout") = 120.0,
             py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("host", &Board::host)
        .def_property_readonly("port", &Board::port)
        .def("info", &Board::info, py::call_guard<py::gil_scoped_release>())
        .def("config", &Board::config, py::call_guard<py::gil_scoped_release>())
        .def(
            "set_config",
            [](Board& b, std::optional<std::string> ip, std::optional<std::string> mask,
               std::optional<std::string> gateway, std::optional<std::string> remote_ip, std::optional<std::string> mac,
               std::optional<int> tcp_port, std::optional<int> udp_port, std::optional<int> remote_port,
               std::optional<bool> use_flash, bool save, bool reboot) {
                // Filled by position, so the order has to match ConfigChange's fields. The first
                // five are all optional strings, and swapping two of them would still compile. An
                // argument left out or None arrives as an empty optional. On the Python side the
                // arguments are keyword-only, which rules out the same mix-up there.
                ConfigChange c{ip, mask, gateway, remote_ip, mac, tcp_port, udp_port, remote_port, use_flash};
                py::gil_scoped_release release;
                return b.set_config(c, save, reboot);
            },
            py::kw_only(), py::arg("ip") = py::none(), py::arg("mask") = py::none(), py::arg("gateway") = py::none(),
            py::arg("remote_ip") = py::none(), py::arg("mac") = py::none(), py::arg("tcp_port") = py::none(),
            py::arg("udp_port") = py::none(), py::arg("remote_port") = py::none(), py::arg("use_flash") = py::none(),
            py::arg("save") = false, py::arg("reboot") = false)
        .def("motor_test", &Board::motor_test, py::arg("tolerance") = py::none(),
             py::call_guard<py::gil_scoped_release>())
        .def("scan_start", &Board::scan_start, py::call_guard<py::gil_scoped_release>())
        .def("scan_stop", &Board::scan_stop, py::call_guard<py::gil_scoped_release>())
        .def(
            "send",
            [](Board& b, int code, const py::bytes& payload) {
                // The bytes are copied while the GIL is still held, as payload is a Python object.
                // After the release only the copy is used.
                const std::string p = payload;
                py::gil_scoped_release release;
                return b.send(code, std::vector<uint8_t>(p.begin(), p.end()));
            },
            py::arg("code"), py::arg("payload") = py::bytes())
        .def(
            "upgrade",
            [](Board& b, const std::string& file, const std::string& via, ProgressCallback progress) {
                // Checked here because the choice below takes anything but 'app' as the
                // bootloader: a misspelt 'ap' would otherwise start a bootloader upgrade.
                if (via != "app" && via != "bootloader")
                    throw Error(ErrorCode::invalid_argument, "via must be 'app' or 'bootloader', not '" + via + "'");
                py::gil_scoped_release release;  // the callback takes the GIL back while it runs
                return b.upgrade(file, via == "app" ? UpgradeVia::app : UpgradeVia::bootloader, progress);
            },
            py::arg("file"), py::arg("via") = "app", py::arg("progress") = nullptr);

    // The shared_ptr holder has to match what shared() returns, so that a scan from a stream or a
    // recording is wrapped without a copy. The array properties take the Python object itself, not
    // a Scan&, since view() needs it as the owner of the memory.
    py::class_<Scan, std::shared_ptr<Scan>>(m, "Scan", "One frame or revolution; the arrays are read-only views.")
        .def_readonly("sequence", &Scan::sequence)
        .def_readonly("timestamp", &Scan::timestamp)
        .def_readonly("speed_dps", &Scan::speed_dps)
        .def_readonly("start_angle", &Scan::start_angle)
        .def_readonly("end_angle", &Scan::end_angle)
        .def_readonly("source_ip", &Scan::source_ip)
        .def_property_readonly("angles", [](py::object self) { return view(self, self.cast<Scan&>().angles); })
        .def_property_readonly("distances", [](py::object self) { return view(self, self.cast<Scan&>().distances); })
        .def_property_readonly("intensities",
                               [](py::object self) { return view(self, self.cast<Scan&>().intensities); })
        .def("__len__", &Scan::size)
        .def("__repr__", [](const Scan& s) {
            std::ostringstream o;
            o << "<lidar.Scan seq " << s.sequence << ", " << s.size() << " points>";
            return o.str();
        });

    py::class_<PyScanStream>(m, "ScanStream",
                             "The scan stream on a UDP port, iterated as frames or revolutions. Iteration ends "
                             "after `timeout` seconds with no scan (None: it waits for ever) or once closed.")
        .def(py::init([](int port, const std::string& mode, std::optional<double> timeout, std::size_t max_queued) {
                 auto s = std::make_unique<PyScanStream>();
                 // Comes before the stream is made, so a wrong mode never opens the port.
                 const ScanMode m = mode_of(mode);
                 {
                     py::gil_scoped_release release;
                     s->stream = std::make_unique<ScanStream>(port, m, max_queued);
                 }
                 // None becomes -1, which wait_next() takes as no limit.
                 s->timeout_s = timeout.value_or(-1.0);
                 return s;
             }),
             py::arg("port") = 7000, py::arg("mode") = "frames", py::arg("timeout") = py::none(),
             py::arg("max_queued") = 1 << 16)
        .def_property_readonly("port", [](const PyScanStream& s) { return s.stream->port(); })
        .def_property_readonly("counters", [](const PyScanStream& s) { return counters_dict(s.stream->counters()); })
        .def(
            "next", [](PyScanStream& s, double timeout) { return wait_next(*s.stream, timeout); },
            py::arg("timeout") = 1.0, "The next scan, or None when none came within `timeout` seconds.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__",
             [](PyScanStream& s) {
                 // A closed stream ends at once, without a wait. A time-out also ends the
                 // iteration but leaves the stream open: with timeout=5 a for loop stops after 5
                 // quiet seconds, and a second loop over the same object goes on receiving. next()
                 // does not look at closed; it relies on the stream's is_open().
                 std::shared_ptr<Scan> scan = s.closed ? nullptr : wait_next(*s.stream, s.timeout_s);
                 if (!scan)
                     throw py::stop_iteration();
                 return scan;
             })
        .def("close",
             [](PyScanStream& s) {
                 // Set before the GIL is released, so any __next__ that starts during the close
                 // already sees it. A thread that is already waiting leaves through the is_open()
                 // test in wait_next().
                 s.closed = true;
                 py::gil_scoped_release release;
                 s.stream->close();
             })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PyScanStream& s, py::args) {
            // Does the same as close() and returns None, so an exception raised in the with block
            // goes on to the caller. The arguments that describe it are ignored.
            s.closed = true;
            py::gil_scoped_release release;
            s.stream->close();
        });

    py::class_<Recording>(m, "Recording", "A recording of the scan stream (pcap/pcapng), iterated as the live stream.")
        .def(py::init([](const std::string& path, const std::string& mode, int port) {
                 const ScanMode m = mode_of(mode);
                 py::gil_scoped_release release;
                 return std::make_unique<Recording>(path, m, port);
             }),
             py::arg("path"), py::arg("mode") = "frames", py::arg("port") = 7000)
        .def_property_readonly("counters", [](const Recording& r) { return counters_dict(r.counters()); })
        .def_property_readonly("message", &Recording::message)
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](Recording& r) {
            // Unlike the live stream there is no time limit and no closed flag: the iteration ends
            // when next() gives an empty optional.
            std::shared_ptr<Scan> scan = shared(r.next());
            if (!scan)
                throw py::stop_iteration();
            return scan;
        });
}
