// What one durable commit costs this disk, by how its pages lie in the file.
//
//   build/bench/disk_flush [directory]     # default /tmp; a 160 MiB file, removed after
//
// A commit writes its dirty pages and then syncs the file. For a few page counts this
// writes that many 4 KiB pages at random places of an allocated file, or as one run, and
// times the fdatasync that follows (the median of many rounds). On a large store most of
// the pages a commit of new events dirties (index leaves across the file) are of the first
// kind, so the scattered column divided by the pages is what each of them costs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kFilePages = (160u << 20) / kPage;

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A write that fails would make every figure after it meaningless: stop.
void writeAll(int fd, const char* data, size_t size, off_t at) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, at);
    if (n <= 0) {
      std::perror("pwrite");
      std::exit(1);
    }
    data += n, size -= static_cast<size_t>(n), at += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = std::string(argc > 1 ? argv[1] : "/tmp") + "/disk_flush.XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  unlink(path.c_str());  // gone when closed, whatever happens
  // Written out once, so that no round allocates blocks or grows the file.
  std::vector<char> chunk(1u << 20, 0);
  for (size_t at = 0; at < kFilePages * kPage; at += chunk.size())
    writeAll(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
  fdatasync(fd);

  std::vector<char> pages(1024 * kPage, 'x');
  std::mt19937_64 rng(1);
  std::printf("%8s  %14s  %14s  %16s\n", "pages", "scattered ms", "one run ms", "scattered us/page");
  for (size_t count : {1, 16, 64, 256, 1024}) {
    const int rounds = count >= 256 ? 30 : 100;
    std::vector<double> scattered, run;
    for (int r = 0; r < rounds; r++) {
      std::vector<size_t> at(count);
      for (size_t& p : at) p = rng() % kFilePages;
      std::sort(at.begin(), at.end());  // as a commit writes them
      for (size_t p : at) writeAll(fd, pages.data(), kPage, static_cast<off_t>(p * kPage));
      auto t0 = std::chrono::steady_clock::now();
      fdatasync(fd);
      scattered.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

      size_t first = rng() % (kFilePages - count);
      writeAll(fd, pages.data(), count * kPage, static_cast<off_t>(first * kPage));
      t0 = std::chrono::steady_clock::now();
      fdatasync(fd);
      run.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    double s = medianMs(scattered);
    std::printf("%8zu  %14.3f  %14.3f  %16.1f\n", count, s, medianMs(run), s * 1000 / static_cast<double>(count));
  }
  close(fd);
  return 0;
}
