#include "analysis/zek_abmon.hpp"

#include "analysis/study_files.hpp"
#include "analysis/variable.hpp"

namespace zek::abmon {

void run(const run_identity& id) {
  variable v;
  v.pathname = id.pathname;
  v.procid = id.procid;

  allocvar(v);
  study_buffers buffers;
  buffers.allocate(v);
  v.outfile1 = 1011;

  read_small_files(v);
  read_main_study(v, buffers);

  read_validation_study(v, buffers);

  buffers.release();
  deallocvar(v);
}

}  // namespace zek::abmon
