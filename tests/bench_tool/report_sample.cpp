// Writes the report of a synthetic run of the default scene to the file
// given as the only argument.
#include <iostream>

#include "output_file.h"
#include "report_html.h"
#include "synthetic_run.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: report_sample FILE.html\n";
    return 2;
  }
  const tool::SceneParse parse = tool::parse_scene(
      tool::default_scene_text(), "examples/default.json", tool::tolvane_vocabulary());
  if (!parse) {
    std::cerr << parse.error.text() << "\n";
    return 1;
  }
  if (auto error = tool::write_file(argv[1], tool::report_html(synthetic_run(*parse.scene)))) {
    std::cerr << *error << "\n";
    return 1;
  }
  return 0;
}
