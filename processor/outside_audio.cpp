#include "processor/outside_audio.h"

#include "processor/decoder/decoded_stream.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

const char* const sndfileProgram = "mirelane-decode";
const char* const ffmpegProgram = "mirelane-decode-ffmpeg";

// Each accepted extension, the container its decoding program reads it as, and the program.
struct Container
{
    const char* extension;
    const char* name;
    const char* program;
};
const Container containers[] = {
    {"wav", "wav", sndfileProgram}, {"aif", "aiff", sndfileProgram}, {"aiff", "aiff", sndfileProgram},
    {"flac", "flac", sndfileProgram}, {"mp3", "mp3", sndfileProgram}, {"ogg", "ogg", sndfileProgram},
    {"m4a", "m4a", ffmpegProgram},    {"caf", "caf", ffmpegProgram},  {"aac", "aac", ffmpegProgram},
};

// A larger pipe than the default 64 KiB: fewer wake-ups for a take of tens of megabytes.
constexpr int pipeBytes = 1 << 20;
constexpr std::size_t readChunkSamples = std::size_t(1) << 18;

struct ProgramOverride
{
    std::mutex lock;
    std::string program;
    int timeLimitMs = 0;
};

ProgramOverride& programOverride()
{
    static ProgramOverride instance;
    return instance;
}

std::string executablePath()
{
    std::vector<char> buffer(1040);
    for (;;)
    {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length <= 0)
            return {};
        if (std::size_t(length) < buffer.size())
            return std::string(buffer.data(), std::size_t(length));
        buffer.resize(buffer.size() * 2);
    }
}

// Folder of the module (plug-in library or program) holding this code, with a final slash;
// empty when the loader can't tell. The decoding programs ship in that folder, so they are
// never looked up on PATH.
std::string ownModuleFolder()
{
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&ownModuleFolder), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr)
        return {};
    const std::string path =
        map->l_name == nullptr || map->l_name[0] == '\0' ? executablePath() : std::string(map->l_name);
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void programFor(const char* name, std::string& program, int& timeLimitMs)
{
    auto& forced = programOverride();
    const std::lock_guard<std::mutex> hold(forced.lock);
    if (!forced.program.empty())
    {
        program = forced.program;
        timeLimitMs = forced.timeLimitMs;
        return;
    }
    const std::string folder = ownModuleFolder();
    program = folder.empty() ? std::string() : folder + name;
    timeLimitMs = decodingTimeLimitMs;
}

class FileDescriptor
{
  public:
    explicit FileDescriptor(int descriptor = -1) : fd(descriptor) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

  private:
    int fd;
};

// A started decoding program; killed with anything it started unless it was reaped.
class Child
{
  public:
    ~Child() { kill(); }
    pid_t pid = -1;

    void kill()
    {
        if (pid <= 0)
            return;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        pid = -1;
    }

    // Waits for the exit until the deadline. True when it exited with status 0, or when the
    // host reaps children itself (SIGCHLD ignored) and the status is no longer ours to see.
    bool exitedCleanly(Clock::time_point deadline)
    {
        for (;;)
        {
            int status = 0;
            const pid_t result = waitpid(pid, &status, WNOHANG);
            if (result == pid)
            {
                pid = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            if (result < 0 && errno == ECHILD)
            {
                pid = -1;
                return true;
            }
            if (result < 0 && errno != EINTR)
                return false;
            if (Clock::now() >= deadline)
                return false;
            usleep(500);
        }
    }
};

// A descriptor above the three standard ones (a host may have closed those, and the next open
// would take their numbers), so that moving descriptors onto 0 and 1 in the child can never
// overwrite one still to be moved.
int aboveStandardStreams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

int millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, INT_MAX));
}

// Reads up to `size` bytes from the non-blocking pipe before the deadline. Returns the count
// read, which is short only at the end of the stream or when time ran out (timedOut set).
std::size_t readUntil(int fd, void* dest, std::size_t size, Clock::time_point deadline, bool& timedOut)
{
    auto* p = static_cast<char*>(dest);
    std::size_t done = 0;
    timedOut = false;
    while (done < size)
    {
        const ssize_t n = read(fd, p + done, size - done);
        if (n > 0)
        {
            done += std::size_t(n);
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        const int wait = millisecondsLeft(deadline);
        if (wait == 0)
        {
            timedOut = true;
            break;
        }
        pollfd ready{fd, POLLIN, 0};
        poll(&ready, 1, wait);
    }
    return done;
}

bool readExactly(int fd, void* dest, std::size_t size, Clock::time_point deadline)
{
    bool timedOut = false;
    return readUntil(fd, dest, size, deadline, timedOut) == size;
}

// Runs the decoding program over `input` and reads its stream back, holding it to the bounds.
bool runDecodingProgram(const char* programName, const char* container, const char* mode, int input,
                        juce::int64 maxFrames, double maxSeconds, OutsideAudio& out)
{
    std::string program;
    int timeLimitMs = 0;
    programFor(programName, program, timeLimitMs);
    if (program.empty())
        return false;

    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    FileDescriptor readEnd(aboveStandardStreams(ends[0]));
    FileDescriptor writeEnd(aboveStandardStreams(ends[1]));
    if (!readEnd.valid() || !writeEnd.valid())
        return false;
    fcntl(readEnd.get(), F_SETPIPE_SZ, pipeBytes);
    fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

    const std::string frameArgument = std::to_string(std::max<juce::int64>(0, maxFrames));
    const std::string secondsArgument = std::to_string(std::max(0.0, maxSeconds));
    std::string programArgument = program;
    std::string containerArgument = container;
    std::string modeArgument = mode;
    char* argv[] = {programArgument.data(), containerArgument.data(), modeArgument.data(),
                    const_cast<char*>(frameArgument.c_str()), const_cast<char*>(secondsArgument.c_str()),
                    nullptr};

    // The program sees the input as its standard input and the pipe as its standard output,
    // keeps the host's standard error and nothing else of the host's open files. It runs in a
    // process group of its own, so that a kill reaches anything it might start.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             short(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    Child child;
    const int spawned = posix_spawn(&child.pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
    {
        child.pid = -1;
        return false;
    }
    writeEnd.reset();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);

    decoded_stream::Header header{};
    if (!readExactly(readEnd.get(), &header, sizeof header, deadline) ||
        std::memcmp(header.magic, decoded_stream::headerMagic, sizeof header.magic) != 0)
        return false;
    const double rate = header.sampleRate;
    if (header.channels < 1 || header.channels > decoded_stream::maxChannels || !(rate > 0.0) ||
        rate > decoded_stream::maxSampleRate)
        return false;
    juce::int64 bound = maxFrames > 0 ? maxFrames : std::numeric_limits<juce::int64>::max();
    if (maxSeconds > 0.0)
        bound = std::min(bound, juce::int64(rate * maxSeconds));
    if (bound < 1)
        return false;

    // Chunks until the empty one; the vector grows as samples arrive, never past the bound.
    // The announced length, bounded like everything else, saves regrowing it.
    std::vector<float> samples;
    samples.reserve(std::size_t(std::min<std::uint64_t>(header.expectedFrames, std::uint64_t(bound))));
    for (;;)
    {
        std::uint32_t count = 0;
        if (!readExactly(readEnd.get(), &count, sizeof count, deadline))
            return false;
        if (count == 0)
            break;
        if (count > decoded_stream::maxChunkSamples || juce::int64(samples.size()) + count > bound)
            return false;
        const std::size_t have = samples.size();
        if (samples.capacity() < have + count)
            samples.reserve(std::max(have + count, std::max(have * 2, readChunkSamples)));
        samples.resize(have + count);
        if (!readExactly(readEnd.get(), samples.data() + have, count * sizeof(float), deadline))
            return false;
    }

    decoded_stream::Trailer trailer{};
    char beyond = 0;
    bool timedOut = false;
    if (!readExactly(readEnd.get(), &trailer, sizeof trailer, deadline) ||
        std::memcmp(trailer.magic, decoded_stream::endMagic, sizeof trailer.magic) != 0 ||
        trailer.frames != samples.size() || samples.empty() ||
        readUntil(readEnd.get(), &beyond, 1, deadline, timedOut) != 0 || timedOut)
        return false;
    if (!child.exitedCleanly(deadline))
        return false;

    out.samples = std::move(samples);
    out.sampleRate = rate;
    return true;
}
} // namespace

bool decodeDroppedFile(const juce::File& file, double maxSeconds, OutsideAudio& out)
{
    const juce::String extension = file.getFileExtension().fromFirstOccurrenceOf(".", false, false).toLowerCase();
    const Container* container = nullptr;
    for (const auto& c : containers)
        if (extension == c.extension)
            container = &c;
    if (container == nullptr || !(maxSeconds > 0.0))
        return false;

    // Non-blocking, so that a dropped pipe or device can't stall the open; only plain files
    // are read.
    FileDescriptor input(aboveStandardStreams(
        open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)));
    struct stat status{};
    if (!input.valid() || fstat(input.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    fcntl(input.get(), F_SETFL, fcntl(input.get(), F_GETFL) & ~O_NONBLOCK);

    OutsideAudio decoded;
    if (!runDecodingProgram(container->program, container->name, decoded_stream::meanOfChannels, input.get(), 0,
                            maxSeconds, decoded))
        return false;

    // A file cut short, rewritten or deleted while it was read may have given the decoder part
    // of one version and part of another: not the file that was dropped.
    struct stat after{};
    if (fstat(input.get(), &after) != 0 || after.st_nlink == 0 || after.st_size != status.st_size ||
        after.st_mtim.tv_sec != status.st_mtim.tv_sec || after.st_mtim.tv_nsec != status.st_mtim.tv_nsec)
        return false;
    out = std::move(decoded);
    return true;
}

bool decodeStoredFlac(const void* data, std::size_t size, juce::int64 maxFrames, OutsideAudio& out)
{
    if (data == nullptr || size == 0 || maxFrames <= 0)
        return false;
    FileDescriptor input(aboveStandardStreams(memfd_create("mirelane-take", MFD_CLOEXEC)));
    if (!input.valid())
        return false;
    const auto* p = static_cast<const char*>(data);
    for (std::size_t done = 0; done < size;)
    {
        const ssize_t n = write(input.get(), p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    if (lseek(input.get(), 0, SEEK_SET) != 0)
        return false;
    return runDecodingProgram(sndfileProgram, "flac", decoded_stream::firstChannel, input.get(), maxFrames, 0.0,
                              out);
}

ScopedDecodingProgram::ScopedDecodingProgram(const juce::File& program, int timeLimitMs)
{
    auto& forced = programOverride();
    const std::lock_guard<std::mutex> hold(forced.lock);
    forced.program = program.getFullPathName().toStdString();
    forced.timeLimitMs = timeLimitMs;
}

ScopedDecodingProgram::~ScopedDecodingProgram()
{
    auto& forced = programOverride();
    const std::lock_guard<std::mutex> hold(forced.lock);
    forced.program.clear();
    forced.timeLimitMs = 0;
}
