// Unpacking a 300 MB add-on package the way the installer reads it (its ZIP
// directory, then each entry streamed out and checked against its declared
// size), against Python's zlib inflating the same DEFLATE bytes, in the same
// run. Counters: ours_s, python_s and ratio (ours / python).
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "kicad-core/base/archive.h"
#include <unistd.h>
#include "kicad-platform/process.h"

namespace {

constexpr std::size_t kPackageBytes = 300u << 20;

// Footprint-like text with some noise, deflated as it is made so the plain
// bytes are never held whole.
std::string pcm_bench_deflated(std::size_t n, std::uint32_t& crc) {
  std::mt19937 rng(7);
  const std::string line = "  (pad \"1\" smd roundrect (at -0.825 0) (size 0.8 0.95) (layers \"F.Cu\" \"F.Paste\"))\n";
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out, chunk(1 << 20, '\0');
  std::string piece(1 << 20, '\0');
  crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  for (std::size_t done = 0; done < n;) {
    const std::size_t len = std::min(piece.size(), n - done);
    for (std::size_t i = 0; i < len; ++i)
      piece[i] = static_cast<char>(line[(done + i) % line.size()] + (rng() % 50 == 0));
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(len)));
    done += len;
    s.next_in = reinterpret_cast<Bytef*>(piece.data());
    s.avail_in = static_cast<uInt>(len);
    const int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    do {
      s.next_out = reinterpret_cast<Bytef*>(chunk.data());
      s.avail_out = static_cast<uInt>(chunk.size());
      deflate(&s, flush);
      out.append(chunk.data(), chunk.size() - s.avail_out);
    } while (s.avail_out == 0);
  }
  deflateEnd(&s);
  return out;
}

void put_le(std::string& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A one-entry package: footprints/Big.pretty/big.kicad_mod, deflated.
std::string pcm_bench_zip(const std::string& stream, std::uint32_t crc, std::uint32_t size) {
  const std::string name = "footprints/Big.pretty/big.kicad_mod";
  std::string z;
  put_le(z, 0x04034b50, 4);
  put_le(z, 20, 2), put_le(z, 0, 2), put_le(z, 8, 2), put_le(z, 0, 4);
  put_le(z, crc, 4), put_le(z, static_cast<std::uint32_t>(stream.size()), 4), put_le(z, size, 4);
  put_le(z, static_cast<std::uint32_t>(name.size()), 2), put_le(z, 0, 2);
  z += name + stream;
  const std::size_t dir_at = z.size();
  put_le(z, 0x02014b50, 4);
  put_le(z, 20, 2), put_le(z, 20, 2), put_le(z, 0, 2), put_le(z, 8, 2), put_le(z, 0, 4);
  put_le(z, crc, 4), put_le(z, static_cast<std::uint32_t>(stream.size()), 4), put_le(z, size, 4);
  put_le(z, static_cast<std::uint32_t>(name.size()), 2);
  for (int i = 0; i < 4; ++i) put_le(z, 0, 2);
  put_le(z, 0, 4), put_le(z, 0, 4);
  z += name;
  const std::size_t dir_size = z.size() - dir_at;
  put_le(z, 0x06054b50, 4);
  put_le(z, 0, 2), put_le(z, 0, 2), put_le(z, 1, 2), put_le(z, 1, 2);
  put_le(z, static_cast<std::uint32_t>(dir_size), 4), put_le(z, static_cast<std::uint32_t>(dir_at), 4), put_le(z, 0, 2);
  return z;
}

void BM_PcmPackageInflateVsPythonZlib(benchmark::State& state) {
  std::uint32_t crc = 0;
  const std::string stream = pcm_bench_deflated(kPackageBytes, crc);
  const std::string zip = pcm_bench_zip(stream, crc, kPackageBytes);
  const std::string raw_file = "/tmp/pcm-bench-" + std::to_string(::getpid()) + ".deflate";
  std::ofstream(raw_file, std::ios::binary) << stream;
  const char* script =
      "import sys, time, zlib\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "t = time.perf_counter()\n"
      "d = zlib.decompressobj(-15)\n"
      "n = 0\n"
      "for i in range(0, len(data), 1 << 20):\n"
      "    n += len(d.decompress(data[i:i + (1 << 20)]))\n"
      "n += len(d.flush())\n"
      "print(time.perf_counter() - t, n)\n";
  double ours = 0, python = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    kcore::Result<kcore::ZipDirectory> dir =
        kcore::read_zip_directory(kcore::ByteView(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size()));
    if (!dir) {
      state.SkipWithError(dir.error().message.c_str());
      break;
    }
    std::uint64_t total = 0;
    for (const kcore::ZipEntry& e : dir->entries) {
      kcore::Result<std::uint64_t> n = kcore::extract_zip_entry(*dir, e, kcore::zip_entry_output_bound(e),
                                                                 [&](kcore::ByteView) { return std::optional<std::string>(); });
      if (!n) {
        state.SkipWithError(n.error().message.c_str());
        break;
      }
      total += *n;
    }
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (total != kPackageBytes) state.SkipWithError("wrong size unpacked");
    kplat::ChildSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {"-c", script, raw_file};
    const kplat::ChildRun run = kplat::run_child(spec);
    python = run.exit_code == 0 ? std::stod(run.stdout_text) : 0;
    if (run.exit_code != 0) state.SkipWithError(("python3 failed: " + run.stderr_text).c_str());
  }
  std::remove(raw_file.c_str());
  state.counters["ours_s"] = ours;
  state.counters["python_s"] = python;
  state.counters["ratio"] = python > 0 ? ours / python : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_PcmPackageInflateVsPythonZlib)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
