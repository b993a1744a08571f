#!/usr/bin/env bash
# Compiler launcher that records how long each translation unit takes, so the
# slow files stand out (configure with -DQV_TIME_COMPILE=ON, then read
# compile-times.txt in the build directory).
start=$(date +%s%N)
"$@"
rc=$?
end=$(date +%s%N)
out=""
for ((i = 1; i <= $#; i++)); do
  if [ "${!i}" = "-o" ]; then j=$((i + 1)); out="${!j}"; fi
done
ms=$(((end - start) / 1000000))
printf '%d.%03d %s\n' $((ms / 1000)) $((ms % 1000)) "$out" >> compile-times.txt
exit $rc
