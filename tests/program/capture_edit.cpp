// capture_edit IN OUT PACKET OFFSET: copies the pcap file IN to OUT with the
// byte at OFFSET of packet PACKET (1-based, as Wireshark numbers them)
// inverted: a capture with one recorded transfer changed, for the replay
// tests. Exit 0 when the byte was there and changed.

#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: capture_edit IN OUT PACKET OFFSET\n");
    return 2;
  }
  const unsigned long packet = std::strtoul(argv[3], nullptr, 10);
  const unsigned long offset = std::strtoul(argv[4], nullptr, 10);
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* in = pcap_open_offline(argv[1], err);
  if (!in) {
    std::fprintf(stderr, "capture_edit: %s\n", err);
    return 1;
  }
  pcap_dumper_t* out = pcap_dump_open(in, argv[2]);
  if (!out) {
    std::fprintf(stderr, "capture_edit: %s\n", pcap_geterr(in));
    return 1;
  }
  pcap_pkthdr* h = nullptr;
  const u_char* bytes = nullptr;
  unsigned long number = 0;
  bool changed = false;
  while (pcap_next_ex(in, &h, &bytes) == 1) {
    ++number;
    std::vector<u_char> copy(bytes, bytes + h->caplen);
    if (number == packet && offset < copy.size()) {
      copy[offset] = u_char(copy[offset] ^ 0xFF);
      changed = true;
    }
    pcap_dump(reinterpret_cast<u_char*>(out), h, copy.data());
  }
  pcap_dump_close(out);
  pcap_close(in);
  if (!changed) std::fprintf(stderr, "capture_edit: packet %lu has no byte %lu\n", packet, offset);
  return changed ? 0 : 1;
}
