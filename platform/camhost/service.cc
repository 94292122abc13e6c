/*
 * Registers providers and runs the clients named in the environment. startService() records the
 * provider and queues the attaching on the `files` serial queue, where a one-second timer also
 * writes the clients' files. Because both jobs share that queue, they never overlap. stopService()
 * goes through the same queue to take the state apart.
 */
#include "platform/camhost/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/camhost/client.h"
#include "platform/core/value.h"
#include "platform/json/json_writer.h"
#include "platform/media/image_from_pixel_buffer.h"
#include "platform/media/png.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/timer_source.h"

namespace plat::camhost {
namespace {

struct EnvClient {
  std::unique_ptr<Client> client;
  // The start value differs from a count of 0, so the first pass writes a JSON file even for a
  // client that has received nothing.
  uint64_t written = UINT64_MAX;  // delivery count of the last files written
};

// Process-wide service state, never destroyed (the service lives as long as
// the process). `mutex` guards providers and clients; the client files are
// written on `files` only.
struct ServiceState {
  std::mutex mutex;
  std::vector<std::shared_ptr<Provider>> providers;
  std::vector<std::shared_ptr<EnvClient>> clients;
  rt::TimerSource fileTimer;
  rt::SerialQueue files{"camhost.clients"};
};

ServiceState& state() {
  // Allocated once and never freed, so timer and queue jobs still running at process exit find it
  // intact.
  static ServiceState* s = new ServiceState;
  return *s;
}

struct ClientSpec {
  pid_t pid;
  std::optional<std::string> signingID;
};

// "12:a.b,,7x,34" gives pid 12 with "a.b" and pid 34 without an identifier: the empty entry is
// skipped silently and "7x" is reported. "12:" gives an empty identifier, which is not the same as
// none.
std::vector<ClientSpec> parseClients(std::string_view text) {
  std::vector<ClientSpec> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    size_t colon = entry.find(':');
    std::string_view pidText = entry.substr(0, colon);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    // from_chars stops at the first character that is not a digit, so the end must be compared too
    // or "7x" would pass as 7.
    if (ec != std::errc() || end != pidText.data() + pidText.size()) {
      std::fprintf(stderr, "camhost: PLAT_CAMERA_CLIENTS entry '%.*s' ignored\n",
                   static_cast<int>(entry.size()), entry.data());
      continue;
    }
    ClientSpec spec{pid, std::nullopt};
    if (colon != std::string_view::npos) spec.signingID = std::string(entry.substr(colon + 1));
    out.push_back(std::move(spec));
  }
  return out;
}

// Closes the temporary file on every way out of writeAtomically.
struct TempFile {
  int fd;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The temporary file is opened close-on-exec like every descriptor of the
// program; a short or failed write leaves the old file in place.
void writeAtomically(const std::filesystem::path& path, const std::string& text) {
  // The temporary file sits beside the target, so the rename stays within one file system and
  // readers see either the old file or the new one.
  auto tmp = path;
  tmp += ".tmp";
  bool complete = false;
  {
    TempFile out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (out.fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
      // A write interrupted by a signal before any byte went out is repeated; a partial write
      // continues from `done`.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Set inside the block, so the descriptor is closed before the rename or the removal below.
    complete = done == text.size();
  }
  std::error_code ec;
  if (complete) {
    std::filesystem::rename(tmp, path, ec);
  } else {
    std::filesystem::remove(tmp, ec);
  }
}

void writeClientFiles(const std::filesystem::path& dir, EnvClient& c) {
  ClientSink& sink = c.client->sink();
  // Read before last() and lastSample(): a frame that arrives in between makes the next pass see a
  // new count and write again. "frames" may therefore lag behind the other fields for one pass.
  uint64_t count = sink.count();
  if (count == c.written) return;
  c.written = count;
  std::string base = "client-" + std::to_string(c.client->info().pid);
  Dict summary;
  summary["frames"] = Value(count);
  auto last = sink.last();
  summary["width"] = Value(last ? last->width : 0);
  summary["height"] = Value(last ? last->height : 0);
  summary["pixelFormat"] = Value(last ? media::fourCharText(last->pixelFormat) : std::string());
  summary["lastHostNs"] = Value(last ? last->hostTimeNs : 0);
  if (auto text = json::write(Value(summary))) writeAtomically(dir / (base + ".json"), *text);

  media::SampleBufferRef sample = sink.lastSample();
  // Without a picture only the JSON is written, and a PNG from an earlier pass stays.
  if (!sample || !sample->imageBuffer()) return;
  media::PixelBuffer& image = *sample->imageBuffer();
  if (image.lock(media::kLockReadOnly) != kStatusOK) return;
  media::ImageRef picture = media::imageFromPixelBuffer(image);
  image.unlock(media::kLockReadOnly);
  if (picture) media::pngWriteFile(*picture, media::PngChannels::rgb, dir / (base + ".png"));
}

void writeAllClientFiles() {
  const char* dirText = std::getenv("PLAT_CAMERA_CLIENT_DIR");
  if (!dirText || !*dirText) return;
  std::vector<std::shared_ptr<EnvClient>> clients;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Copies the shared pointers so the slow file work runs without the mutex and the clients
    // outlive a concurrent swap of the list.
    clients = state().clients;
  }
  for (auto& c : clients) writeClientFiles(dirText, *c);
}

void attachEnvironmentClients(const std::shared_ptr<Provider>& provider) {
  const char* text = std::getenv("PLAT_CAMERA_CLIENTS");
  if (!text || !*text) return;
  auto specs = parseClients(text);
  if (specs.empty()) return;
  ServiceState& s = state();
  // Attaching waits on the provider's queue, which the caller may be about to
  // block or may be running on; the clients' own queue does it instead.
  s.files.async([provider, specs] {
    for (const auto& spec : specs) {
      auto c = std::make_shared<EnvClient>();
      c->client = std::make_unique<Client>(provider, spec.pid, spec.signingID);
      if (c->client->attach() != Client::AttachResult::attached) {
        std::fprintf(stderr, "camhost: client %d was not admitted\n", static_cast<int>(spec.pid));
      }
      // Taken only after attach(), so the mutex is not held while waiting on the provider's queue.
      // A client that was not admitted is listed as well, and its file shows 0 frames.
      std::lock_guard<std::mutex> lock(state().mutex);
      state().clients.push_back(std::move(c));
    }
    // Gives the first files right after attaching instead of at the next timer tick.
    writeAllClientFiles();
  });
  std::lock_guard<std::mutex> lock(s.mutex);
  // One timer serves the clients of every provider, so a later startService() finds it set and
  // leaves it.
  if (!s.fileTimer) {
    s.fileTimer = rt::TimerSource(s.files, std::chrono::seconds(1), std::chrono::seconds(1),
                                  std::chrono::milliseconds(50), [] { writeAllClientFiles(); });
    s.fileTimer.resume();
  }
}

}  // namespace

void startService(std::shared_ptr<Provider> provider) {
  if (!provider) return;
  {
    // Released before the next call, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(state().mutex);
    state().providers.push_back(provider);
  }
  attachEnvironmentClients(provider);
}

std::vector<std::shared_ptr<Provider>> startedProviders() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().providers;
}

void stopService() {
  ServiceState& s = state();
  std::vector<std::shared_ptr<EnvClient>> clients;
  // Waits for attach jobs queued earlier and for a file pass in progress, so the swap below also
  // takes clients that were still being attached.
  s.files.sync([&] {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fileTimer.cancel();
    // An empty timer lets a later startService() create a new one.
    s.fileTimer = rt::TimerSource();
    clients.swap(s.clients);
    s.providers.clear();
  });
  // Detaching waits on the provider's queue, so it happens outside both the mutex and the `files`
  // queue.
  for (auto& c : clients) c->client->detach();
}

}  // namespace plat::camhost
