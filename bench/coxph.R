# The reference fit for bench/scale.sh: R's coxph (survival package) with Breslow ties on the
# counting-process rows of zek_abmon's uncorrected fit, timed alone, and held to the estimates that
# zek_abmon printed for that fit.
#
#   Rscript bench/coxph.R <rows-file> <number-of-coefficients> "<zek_abmon's naivebeta values>" \
#           <tolerance> [<fits>]
#
# The rows file has one line per analysed record: start, stop, event, then the coefficients'
# columns in zek_abmon's order (exposures, then the Cox covariates). Prints KEY=value lines for the
# script to read, the times being those of the fastest of <fits> fits (default 1); exits 1 when
# the estimates differ from zek_abmon's by more than the tolerance.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 4 || length(args) > 5) {
  cat("usage: Rscript coxph.R <rows-file> <ncoef> \"<naivebeta values>\" <tolerance> [<fits>]\n",
      file = stderr())
  quit(status = 2)
}
rows_file <- args[1]
ncoef <- as.integer(args[2])
naive <- as.numeric(strsplit(trimws(args[3]), "[[:space:]]+")[[1]])
tolerance <- as.numeric(args[4])
fits <- if (length(args) == 5) as.integer(args[5]) else 1L
if (length(naive) != ncoef) {
  cat("coxph.R: zek_abmon printed", length(naive), "estimates, expected", ncoef, "\n", file = stderr())
  quit(status = 1)
}

suppressPackageStartupMessages(library(survival))

# Reading is not part of the timed fit.
values <- scan(rows_file, what = double(), quiet = TRUE)
m <- matrix(values, ncol = 3 + ncoef, byrow = TRUE)
rm(values)
terms <- paste0("z", seq_len(ncoef))
d <- data.frame(m)
names(d) <- c("start", "stop", "event", terms)
rm(m)
f <- as.formula(paste("Surv(start, stop, event) ~", paste(terms, collapse = " + ")))

timing <- NULL
for (k in seq_len(fits)) {
  invisible(gc())
  t <- system.time(fit <- coxph(f, data = d, ties = "breslow"))
  if (is.null(timing) || t[["elapsed"]] < timing[["elapsed"]]) timing <- t
}

beta <- unname(coef(fit))
fmt <- function(x) paste(formatC(x, digits = 17, format = "g"), collapse = " ")
cat("R_VERSION=", R.version$major, ".", R.version$minor, "\n", sep = "")
cat("R_SURVIVAL=", as.character(packageVersion("survival")), "\n", sep = "")
cat("R_ROWS=", nrow(d), "\n", sep = "")
cat("R_EVENTS=", fit$nevent, "\n", sep = "")
cat("R_ITERATIONS=", fit$iter, "\n", sep = "")
cat("R_FITS=", fits, "\n", sep = "")
cat("R_WALL=", timing[["elapsed"]], "\n", sep = "")
cat("R_CPU=", timing[["user.self"]] + timing[["sys.self"]], "\n", sep = "")
cat("R_BETA=", fmt(beta), "\n", sep = "")
cat("ZEK_BETA=", fmt(naive), "\n", sep = "")
difference <- max(abs(beta - naive))
cat("MAX_DIFFERENCE=", formatC(difference, digits = 3, format = "e"), "\n", sep = "")
if (!is.finite(difference) || difference > tolerance) quit(status = 1)
