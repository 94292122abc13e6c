#pragma once

// How many worker threads a library encoder gets. The stream runs one
// real-time session per stripe and encodes the stripes of a frame at the
// same time, so a session's share depends on how many real-time sessions the
// process has open, not on its own picture alone:
//
//   LiveEncoder slot;                                  // while the encoder is open
//   int threads = encoderThreadsFor(machineCores(), LiveEncoder::count());
//
// Threads: everything here may be called from any thread; the count is one
// process-wide atomic. A LiveEncoder counts from its construction to its
// destruction.

namespace plat::media {

// The rule, a pure function of the machine's cores and the number of
// real-time encoders open at once (this one included): x264's sliced threads
// and x265's wavefront pool stop paying beyond about 8 threads, three cores
// stay free for capture, conversion hand-off and the link, and no encoder
// takes more than half the machine. 15 cores: 7 for one session, 6 for each
// of two; 8 cores: 4 and 2. Never less than 1.
int encoderThreadsFor(int cores, int liveSessions);

// Cores this process may run on (its affinity mask), at least 1.
int machineCores();

// One open real-time library encoder, counted process-wide.
class LiveEncoder {
 public:
  LiveEncoder();
  ~LiveEncoder();
  LiveEncoder(const LiveEncoder&) = delete;
  LiveEncoder& operator=(const LiveEncoder&) = delete;

  // Real-time encoders open in the process right now.
  static int count();
};

}  // namespace plat::media
