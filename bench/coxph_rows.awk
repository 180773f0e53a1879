# The counting-process rows of zek_abmon's uncorrected fit, for bench/coxph.R.
#
#   awk -v nex=N -v isres=0|1 -v ncove=N -v ncovm=N -v ncovem=N -f coxph_rows.awk \
#       xsurrogate.<run>.dat main.<run>.dat > rows
#
# zek_abmon analyses a subject when its last record lies in the analysis period with its exposure
# present, and then those of its records that do; its xsurrogate file lists exactly these records
# with their window-averaged surrogates, subjects in exit-time order and records in file order.
# The main file gives each record's covariates and the subject's event, on its last record. Ages
# lie on an integer grid and a subject is at risk at a failure time only through a record at that
# age, so the record at age a becomes the interval (a - 1, a], the event on the subject's last
# record. Every analysed record must be found in the xsurrogate file at its place, and nothing
# else: any disagreement is reported and the rows are refused (exit 1).
#
# Reads one record a line with blank-separated values, as the cohort generator writes them.
function fail_join(msg) {
  print "coxph_rows: " msg > "/dev/stderr"
  failed = 1
  exit 1
}
function flush_subject(   r, k, last, ev) {
  if (nrec == 0) return
  if (cur in seen) fail_join("subject " cur " is not one run of consecutive records")
  seen[cur] = 1
  last = nrec
  if (period[last] >= 1 && missing[last] == 0) {
    k = 0
    for (r = 1; r <= nrec; ++r) {
      if (!(period[r] >= 1 && missing[r] == 0)) continue
      ++k
      if (k > nx[cur] || xage[cur, k] + 0 != age[r] + 0)
        fail_join("subject " cur ": analysed record at age " age[r] " is not the xsurrogate file's record " k)
      if (age[r] != int(age[r])) fail_join("subject " cur ": age " age[r] " is off the integer grid")
      ev = (r == last && event[r] == 1) ? 1 : 0
      print (age[r] - 1), age[r], ev xexp[cur, k] covs[r]
      ++rows
      events += ev
    }
    if (k != nx[cur]) fail_join("subject " cur ": " nx[cur] " records in the xsurrogate file, " k " analysed")
  } else if (cur in nx) {
    fail_join("subject " cur " is outside the analysis but in the xsurrogate file")
  }
  nrec = 0
}
BEGIN {
  nvalues = 3 + nex * (1 + isres) + ncove + ncovm + ncovem + 2
  first_cox = 3 + nex * (1 + isres) + ncove + 1
  last_cox = first_cox + ncovm + ncovem - 1
}
FNR == NR {
  k = ++nx[$1]
  xage[$1, k] = $2
  s = ""
  for (e = 1; e <= nex; ++e) s = s " " $(2 + e)
  xexp[$1, k] = s
  ++xrecords
  next
}
{
  if (NF < nvalues) fail_join("main record " FNR " has " NF " values, " nvalues " expected")
  if (nrec > 0 && $1 != cur) flush_subject()
  cur = $1
  ++nrec
  age[nrec] = $2
  event[nrec] = $3 + 0
  s = ""
  for (c = first_cox; c <= last_cox; ++c) s = s " " $c
  covs[nrec] = s
  period[nrec] = $(nvalues - 1) + 0
  missing[nrec] = $nvalues + 0
}
END {
  if (failed) exit 1
  flush_subject()
  if (rows != xrecords) fail_join(xrecords " records in the xsurrogate file, " rows " analysed")
  printf "coxph_rows: %d rows, %d events\n", rows, events > "/dev/stderr"
}
