#pragma once
// The stages that the programs' drivers share, each taking the program's profile: a driver reads
// as the list of its stages, and a test can take a run of any program as far as it needs.
#include <functional>

#include "frame/profile.hpp"
#include "frame/program.hpp"
#include "data_model/study_files.hpp"
#include "data_model/variable.hpp"
#include "cox/cox_workspace.hpp"

namespace zek {

// The run's thread count taken from ZEK_THREADS (nthreads; a bad value stops the run before
// anything else); the earlier outputs of the run identifier removed; every input file of the
// profile's layout checked (check_input_files); the data model set up from the run parameters in
// the profile's layout, the report's unit set and every count4 preset to -1.
void set_up(variable& v, study_buffers& buffers, const run_identity& id,
            const program_profile& profile);

// The small files and the main study read and scaled, the validation study prepared
// (prepare_validation_study), the subjects ordered by exit time, and the tie groups and failure
// times formed (their console lines); bc_main is released once the subjects' events (del_main) are
// taken from it. Every study file is read before the first fit and before any console line, so
// that an error in one stops the run before either. A main study without a failure time stops the
// run: there is no risk set to fit; empty places in the risk sets are a warning. `read` runs right
// after the studies are read, while bc_main still holds the event indicators: a program's own
// look at what it read.
void read_studies_in_exit_order(variable& v, study_buffers& buffers,
                                const program_profile& profile,
                                const std::function<void(variable&)>& read = {});

// Before the uncorrected fit of the programs that fit the cumulative summary of the surrogates:
// zs_depmain_po keeps each record's own values and zs_depmain receives the summary (the total
// when istype is 3, else the average). After that fit, the own values go back into zs_depmain,
// which is what the calibration reads (zs_depmain and zs_depmain_po then share them).
void summarise_surrogates(variable& v);
void restore_surrogates(variable& v);

// The validation study read, scaled, grouped and ordered by exit time, and the error model's
// responses and regressors built from it. Every program reads it right after the main study,
// before its first fit: nothing it reads or writes is used before the calibration.
void prepare_validation_study(variable& v, study_buffers& buffers, const program_profile& profile);

// A program's analysis in the three stages every run goes through, between its set-up and its
// report: the uncorrected fit (with the study files it reads first), the calibration, the
// corrected fit (with its variance).
struct analysis_stages {
  std::function<void(variable& v, study_buffers& buffers, cox_workspace& cox)> uncorrected;
  std::function<void(variable& v)> calibration;
  std::function<void(variable& v, cox_workspace& cox)> corrected;
};

// One run: set_up, the stages in order, the report, then everything released.
void run_analysis(const run_identity& id, const program_profile& profile,
                  const analysis_stages& stages);

}  // namespace zek
