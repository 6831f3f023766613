#!/usr/bin/perl
# LINES node lines for bench.sh and rerun.sh, the same on every run.
use strict; use warnings;
my ($lines) = @ARGV;
srand(1);
my @crc_steps;
for my $byte (0 .. 255) {
  my $crc = $byte << 8;
  $crc = $crc & 0x8000 ? (($crc << 1) ^ 0x1021) & 0xffff : ($crc << 1) & 0xffff for 1 .. 8;
  push @crc_steps, $crc;
}
my @alphabet = ("A" .. "Z", "2" .. "7");
my %base32 = map { sprintf("%05b", $_) => $alphabet[$_] } 0 .. 31;
for my $n (0 .. $lines - 1) {
  # The prefix, 28 pseudo-random bytes and the line number: a key for every line.
  my $raw = chr(20 << 3) . pack("N8", (map { int(rand(4294967296)) } 1 .. 7), $n);
  my $crc = 0;
  $crc = (($crc << 8) & 0xffff) ^ $crc_steps[($crc >> 8) ^ $_] for unpack("C*", $raw);
  my $key = join("", map { $base32{$_} } unpack("(A5)*", unpack("B*", $raw . pack("v", $crc))));
  printf "10.%d.%d.%d,node-%07d,nkey-user=%s\n", int($n / 65536) % 256, int($n / 256) % 256,
    $n % 256, $n, $key;
}
