#!/usr/bin/env bash
# Long runs of meridex, not part of CI (they take minutes to hours). Run after a build.
#
#   scripts/longrun.sh photos [N]   N photo jobs (default 200) one after another from this shell,
#                                   all on one data folder: every job must succeed, no temporary
#                                   file may stay (beside the outputs or in TMPDIR), and every log
#                                   file must stay within the log's switch size (2 MiB) plus one
#                                   message. Prints the job times and the log folder's figures.
#   scripts/longrun.sh video        the 10-minute export (MINUTES, default 10) with resident-memory
#                                   samples every 5 s; see video_run below.
#
# Environment: BUILD_DIR (default ./build), LONGRUN_DIR (default $BUILD_DIR/longrun, emptied first),
# SIZE (photo input width, default 1920; the panorama is the same size), PREFILL_LOG (default 1:
# after the first job the log is filled to 8 KiB below its switch size, so that the run crosses it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
work=${LONGRUN_DIR:-$build/longrun}
meridex=$build/src/capture/meridex
gen=$build/tools/dualfisheye-gen
[ -x "$meridex" ] && [ -x "$gen" ] || { echo "longrun: build first (no $meridex)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/out" "$work/data" "$work/tmp" "$work/runtime"
chmod 700 "$work/runtime"
export XDG_DATA_HOME=$work/data
export TMPDIR=$work/tmp
# As a desktop session sets it; without it Qt makes a runtime folder of its own in TMPDIR.
export XDG_RUNTIME_DIR=$work/runtime
runner=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  runner=(xvfb-run -a -s "-screen 0 1280x1024x24 -noreset")
fi

fail() {
  echo "longrun: FAILED: $*" >&2
  exit 1
}

# Temporary names the program may leave: its own partial outputs, and anything in TMPDIR.
strays() {
  find "$work/out" -name '.*.partial-*' -print
  find "$work/tmp" -mindepth 1 -print
}

# Log switch size of the file log, and the most one message may add past it.
log_limit=$((2 * 1024 * 1024))
message_slack=$((64 * 1024))

# The calibration of a camera recording w x h side by side: lens type 4, version 5, each circle
# centred in its half (the demo's camera scaled).
camera_offset() {
  local w=$1 h=$2 r
  r=$(awk -v w="$w" 'BEGIN { printf "%.3f", w * 920.211 / 3840 }')
  echo "2_${r}_$((w / 4)).000_$((h / 2)).000_0.000_0.000_90.000_${r}_$((w * 3 / 4)).000_$((h / 2)).000_0.000_0.000_90.000_${w}_${h}_1284"
}

photo_run() {
  local jobs=${1:-200}
  local w=${SIZE:-1920}
  local h=$((w / 2))
  local offset
  offset=$(camera_offset "$w" "$h")
  local photo=$work/input.png
  "$gen" --offset "$offset" --out "$photo" --scene procedural >/dev/null
  local sum_before
  sum_before=$(sha256sum "$photo" | cut -d' ' -f1)

  local times=$work/times.txt
  : >"$times"
  local i status t0 t1
  for ((i = 1; i <= jobs; i++)); do
    local out=$work/out/pano_$((i % 2)).jpg
    cat >"$work/job.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<job>
  <basicInfo>
    <input path="$photo" mediaType="image" subType="ksvp" useWaterproof="0"/>
    <output path="$out" width="$w" height="$h" useOpticalFlow="1" useHardwareDecoder="0"
            useHardwareEncoder="0" useAutoCalibration="0"/>
    <model type="plane" needStitch="1" upsidedown="0" offset="$offset">
      <preRotation w="1" x="0" y="0" z="0"/>
    </model>
  </basicInfo>
  <states/>
  <chartlets/>
  <transitions/>
</job>
EOF
    t0=$(date +%s%N)
    status=0
    "${runner[@]}" "$meridex" "-config=$work/job.xml" >"$work/last.out" 2>&1 </dev/null || status=$?
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000000)) >>"$times"
    [ "$status" -eq 0 ] || fail "job $i ended with status $status: $(tail -n 3 "$work/last.out")"
    [ -s "$out" ] || fail "job $i wrote no panorama"
    [ -z "$(strays)" ] || fail "job $i left temporary files: $(strays | head -n 3)"
    if [ "$i" -eq 1 ] && [ "${PREFILL_LOG:-1}" = 1 ]; then
      # The log grows by a few hundred bytes a job: bring it close to its switch size, so that the
      # run crosses the switch.
      local first
      first=$(find "$work/data" -type f -name meridex.log | head -n 1)
      [ -n "$first" ] || fail "job 1 wrote no log"
      head -c $((log_limit - 8192 - $(stat -c %s "$first"))) /dev/zero | tr '\0' '.' >>"$first"
    fi
    local biggest
    biggest=$(find "$work/data" -type f -name '*meridex.log' -printf '%s\n' | sort -n | tail -n 1)
    [ "${biggest:-0}" -le $((log_limit + message_slack)) ] || fail "after job $i a log file holds $biggest bytes"
    if ((i % 20 == 0)); then echo "longrun: $i of $jobs jobs done"; fi
  done
  [ "$(sha256sum "$photo" | cut -d' ' -f1)" = "$sum_before" ] || fail "the input changed"

  local logs
  logs=$(find "$work/data" -type f -name '*meridex.log')
  echo "longrun: $jobs photo jobs of ${w} x ${h}, each in a new process from one shell; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  sort -n "$times" | awk '{ a[NR] = $1; s += $1 } END {
    printf "longrun: job wall time ms: mean %.0f, median %d, min %d, max %d, total %.1f s\n",
      s / NR, a[int((NR + 1) / 2)], a[1], a[NR], s / 1000 }'
  echo "longrun: log files: $(wc -l <<<"$logs"), largest $(xargs -d '\n' stat -c %s <<<"$logs" | sort -n | tail -n 1) bytes, folder $(du -sk "$work/data" | cut -f1) KiB (switch at $log_limit bytes)"
  echo "longrun: temporary files left: $(strays | wc -l); crash dumps: $(find "$work/data" -name '*.dmp' -o -name '*.dump' | wc -l)"
}

# The long export: a generated camera clip (the procedural scene seen by a still camera, MINUTES long,
# 3040 x 1520 at 30 fps, with AAC audio and a motion trailer of a slow constant turn) stitched with
# optical flow and stabilisation to 3840 x 1920. Resident memory is sampled every 5 s; after the first
# minute it must grow by less than 5 %, and the output must hold every frame of the cut.
video_run() {
  local minutes=${MINUTES:-10}
  local seconds=$((minutes * 60))
  local w=3040 h=1520 fps=30
  local offset
  offset=$(camera_offset "$w" "$h")
  local frame=$work/frame.png clip=$work/clip.mp4 out=$work/out/clip-pano.mp4
  "$gen" --offset "$offset" --out "$frame" --scene procedural >/dev/null
  ffmpeg -hide_banner -nostdin -v error -y -loop 1 -framerate $fps -i "$frame" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 30 -c:a aac -b:a 96k "$clip"
  "$build/tools/gyro-trailer" "$clip" --rate 0,0,0.05 --seconds "$((seconds + 1))" --hz 200 --first-ms 0 >/dev/null
  cat >"$work/video.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<job>
  <basicInfo>
    <input path="$clip" format="mp4" mediaType="video" subType="ksvp" cutFrom="0" cutTo="$seconds" useWaterproof="0"/>
    <output path="$out" format="mp4" width="3840" height="1920" bitrate="40" preset="veryfast" tune="zerolatency"
            useOpticalFlow="1" applyStabilizer="1" useHardwareDecoder="0" useHardwareEncoder="0" useAutoCalibration="0"/>
    <model type="plane" needStitch="1" upsidedown="0" offset="$offset">
      <preRotation w="1" x="0" y="0" z="0"/>
    </model>
  </basicInfo>
  <states/>
  <chartlets/>
  <transitions/>
</job>
XML
  local samples=$work/rss.txt
  : >"$samples"
  local t0 status=0
  t0=$(date +%s)
  "$meridex" "-config=$work/video.xml" >"$work/video.out" 2>&1 </dev/null &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    local rss
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$rss" ] && echo "$(($(date +%s) - t0)) $rss" >>"$samples"
    sleep 5
  done
  wait "$pid" || status=$?
  local took=$(($(date +%s) - t0))
  [ "$status" -eq 0 ] || fail "the export ended with status $status: $(tail -n 3 "$work/video.out")"
  local frames
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of default=nk=1:nw=1 "$out" | head -n 1)
  local expected=$((seconds * fps))
  echo "longrun: ${minutes}-minute export of ${w} x ${h} to 3840 x 1920: ${took} s, $(awk -v f="$expected" -v t="$took" 'BEGIN { printf "%.1f", f / t }') fps; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "longrun: output frames $frames of $expected"
  [ $((frames - expected)) -le 1 ] && [ $((expected - frames)) -le 1 ] || fail "the output holds $frames frames, not $expected"
  awk '$1 >= 60 { if (!n++) first = $2; last = $2; if ($2 > peak) peak = $2 }
       END { if (!n) { print "longrun: no sample after the first minute"; exit 1 }
             printf "longrun: resident memory after the first minute: first %.0f MiB, last %.0f MiB, peak %.0f MiB, growth %.1f %%\n",
               first / 1024, last / 1024, peak / 1024, (last - first) * 100 / first
             if ((last - first) * 100 / first >= 5) exit 1 }' "$samples" || fail "resident memory grew by 5 % or more"
  [ -z "$(strays)" ] || fail "the export left temporary files: $(strays | head -n 3)"
}

case ${1:-photos} in
  photos) photo_run "${2:-200}" ;;
  video) video_run ;;
  *) echo "usage: $0 photos [N] | video" >&2; exit 2 ;;
esac
