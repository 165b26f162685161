#!/usr/bin/env bash
# Runs the benchmark programs (figures go to standard output; see README).
set -euo pipefail
BUILD_DIR=${1:-build/default}
cd "$(dirname "$0")/.."
echo "== stage 1 (source aggregation), 250 and 1,000 jars"
"$BUILD_DIR/bench/stage1_bench" --jars 250,1000
echo
echo "== AI stage against a slow loopback server"
"$BUILD_DIR/bench/ai_stage_bench" --batches 24 --threads 4 --delay-ms 200
"$BUILD_DIR/bench/ai_stage_bench" --batches 48 --threads 8 --delay-ms 300
"$BUILD_DIR/bench/ai_stage_bench" --batches 24 --threads 4 --delay-ms 200 --memory
echo
echo "== AI stage on a real-shaped queue: batches of 50 against the first start's settings"
"$BUILD_DIR/bench/ai_queue_bench"
echo
echo "== translation memory: 100,000 queued texts looked up in 500,000 rows"
"$BUILD_DIR/bench/memory_bench"
echo
echo "== quest book: a 1.4 MB language file and a 0.3 MB inline chapter"
"$BUILD_DIR/bench/quest_bench"
echo
echo "== quest book memory: a generated 50 MB lang/en_us.snbt through the quest source"
"$BUILD_DIR/bench/quest_memory_bench" --mb 50
echo
bench/window_start.sh "$BUILD_DIR" 5
