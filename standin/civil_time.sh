# Dates for the stand-ins, worked out by the shell itself, so a stand-in that prints one costs
# one program, as the real tool does. Sourced, never run.

# This machine's boot time in seconds since 1970-01-01 (from /proc/stat) in `boot`; empty
# when it cannot be read.
boot_seconds() {
  boot=""
  while read -r key value _; do
    [ "$key" = btime ] && { boot=$value; break; }
  done 2>/dev/null < /proc/stat
  case "$boot" in *[!0-9]*) boot="" ;; esac
}

# The UTC calendar date and time of $1 seconds since 1970-01-01 (proleptic Gregorian), in
# year, month (1-12), day, hour, minute, second and weekday (0 for Sunday).
civil_time() {
  days=$(($1 / 86400)); rest=$(($1 % 86400))
  z=$((days + 719468)); era=$((z / 146097)); doe=$((z - era * 146097))
  yoe=$(((doe - doe / 1460 + doe / 36524 - doe / 146096) / 365))
  doy=$((doe - (365 * yoe + yoe / 4 - yoe / 100))); mp=$(((5 * doy + 2) / 153))
  day=$((doy - (153 * mp + 2) / 5 + 1)); month=$((mp < 10 ? mp + 3 : mp - 9))
  year=$((yoe + era * 400 + (month <= 2)))
  hour=$((rest / 3600)); minute=$((rest % 3600 / 60)); second=$((rest % 60))
  weekday=$(((days + 4) % 7))
}
