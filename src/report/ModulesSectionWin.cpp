/*
 * Writes the modules heading and then the block of each loaded image. MeasureLoadedModule gathers
 * the facts of one image, and WriteModuleLines turns them into text.
 */
#include "report/ModulesSectionWin.h"

#include "base/ReportFormat.h"
#include "process/LoadedImagesWin.h"
#include "process/LoadedModuleWin.h"
#include "report/ModuleList.h"
#include "report/ReportSection.h"

namespace zkexhand {

namespace {

void WriteModule(LineWriter& writer, uint32_t base) {
    LoadedModuleFacts facts;
    MeasureLoadedModule(base, &facts);
    // Without headers the version is withheld as well, and the image gets its short line.
    if (!facts.hasHeaders) {
        WriteModuleLines(writer, base, facts.path, nullptr, nullptr);
        return;
    }
    // The pointers refer to the local facts, which last until the lines are written.
    WriteModuleLines(writer, base, facts.path, &facts.headers, facts.hasVersion ? &facts.version : nullptr);
}

}  // namespace

void WriteModulesSection(LineWriter& writer) {
    writer.Write(kModulesOpening.text);
    ForEachLoadedImage([&](uint32_t base) { RunReportSection(writer, [&] { WriteModule(writer, base); }); });
}

}  // namespace zkexhand
