#!/usr/bin/env bash
# Builds one fuzz target with clang, libFuzzer, ASan and UBSan, and fuzzes it
# for a while, starting from its committed corpus (new inputs go to a scratch
# folder, not into the repository).
#   fuzz/run.sh <target> <seconds> <source.cpp|-llib>...
# The sources are the project files the target needs besides fuzz/<target>.cpp,
# e.g.: fuzz/run.sh valuelist_decoder 300 pkg/valuelist/*.cpp pkg/text/quote.cpp -lutf8proc
#       fuzz/run.sh websocket_frames 600 pkg/websocket/frame_reader.cpp pkg/websocket/frame.cpp \
#         pkg/websocket/deflate.cpp pkg/websocket/handshake.cpp pkg/text/ascii.cpp -lz -lcrypto
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=$2
shift 2
out=build/fuzz-$target
mkdir -p "$out/corpus" "$out/crashes"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DASIO_STANDALONE -DASIO_HAS_CO_AWAIT=1 -Ipkg "fuzz/$target.cpp" "$@" -o "$out/$target"
"$out/$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/crashes/" \
  "$out/corpus" "fuzz/corpus/$target"
