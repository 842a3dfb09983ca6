#!/bin/bash
# Makes a demo podcast session: three people, one mic each, in one room. Every voice comes from
# espeak-ng; each mic hears its own person loudly and the other two quieter and a few
# milliseconds later, over a little room noise. Writes Host.wav, Maya.wav and Tom.wav to the
# given folder.
set -euo pipefail

out="${1:?usage: make-demo-session.sh FOLDER}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

rate=48000
names=(Host Maya Tom)
voices=("en-us+m3" "en-gb+f4" "en-us+m7")
pitches=(45 60 35)

# speaker|gap before (s)|words; a negative gap overlaps the previous line.
script=(
  "0|0.4|Welcome back to the show. Today I have two guests with me, Maya and Tom, and we are talking about recording podcasts at home."
  "1|0.5|Thanks for having me. I have been recording from my kitchen table for about three years now."
  "2|0.6|And I am the one who always forgets to switch the microphone on."
  "0|0.3|Right."
  "0|0.5|So Maya, what is the first thing people get wrong when they start?"
  "1|0.7|Honestly, the room. People buy a nice microphone and then put it in a room full of hard walls."
  "2|-0.4|Oh yes."
  "1|0.4|Every voice bounces around and reaches every other microphone a little later."
  "2|0.8|That is why my recordings always sound hollow when we put them together."
  "0|0.5|And that is exactly what an automatic mixer should fix for us."
  "1|0.6|As long as it never cuts off the first word of a sentence."
  "2|0.5|Or turns me down while I am laughing."
  "0|0.7|Well, we will find out. Thanks to both of you."
)

durations=()
i=0
for line in "${script[@]}"; do
  IFS='|' read -r who gap words <<< "$line"
  espeak-ng -v "${voices[$who]}" -p "${pitches[$who]}" -s 155 -w "$work/raw$i.wav" "$words"
  sox "$work/raw$i.wav" -r "$rate" -b 32 -e floating-point "$work/line$i.wav" vol 0.5 rate -h "$rate" norm -3
  durations+=("$(soxi -D "$work/line$i.wav")")
  i=$((i + 1))
done

# Place every line on the timeline.
starts=()
t=0
for ((i = 0; i < ${#script[@]}; i++)); do
  IFS='|' read -r who gap words <<< "${script[$i]}"
  start=$(awk -v t="$t" -v g="$gap" 'BEGIN { s = t + g; if (s < 0) s = 0; printf "%.3f", s }')
  starts+=("$start")
  end=$(awk -v s="$start" -v d="${durations[$i]}" 'BEGIN { printf "%.3f", s + d }')
  t=$(awk -v a="$t" -v b="$end" 'BEGIN { print (b > a ? b : a) }')
done
total=$(awk -v t="$t" 'BEGIN { printf "%.3f", t + 1.0 }')

# Each person's dry voice on the full timeline.
for p in 0 1 2; do
  inputs=(-v 1 "|sox -n -r $rate -c 1 -p trim 0 $total")
  for ((i = 0; i < ${#script[@]}; i++)); do
    IFS='|' read -r who gap words <<< "${script[$i]}"
    if [ "$who" -eq "$p" ]; then
      inputs+=(-v 1 "|sox $work/line$i.wav -p pad ${starts[$i]}")
    fi
  done
  sox -m "${inputs[@]}" -b 32 -e floating-point "$work/voice$p.wav" trim 0 "$total"
done

# Every mic: its person, the others 14 to 19 dB down and 2 to 6 ms later, and room noise.
gains=("0 0.16 0.11" "0.13 0 0.18" "0.12 0.15 0")
delays=("0 0.0031 0.0052" "0.0029 0 0.0024" "0.0050 0.0023 0")
for i in 0 1 2; do
  read -r -a g <<< "${gains[$i]}"
  read -r -a d <<< "${delays[$i]}"
  inputs=(-v 0.5 "$work/voice$i.wav")
  for k in 0 1 2; do
    if [ "$k" -ne "$i" ]; then
      inputs+=(-v "$(awk -v x="${g[$k]}" 'BEGIN { print x * 0.5 }')" "|sox $work/voice$k.wav -p pad ${d[$k]}")
    fi
  done
  inputs+=(-v 1 "|sox -n -r $rate -c 1 -p synth $total brownnoise vol 0.002")
  sox -m "${inputs[@]}" -r "$rate" -b 24 "$out/${names[$i]}.wav" trim 0 "$total"
done

echo "Demo session: ${names[*]} (${total} s) in $out"
