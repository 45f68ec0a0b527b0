// The system procedures the wrappers call, taken from the one list of them
// (common/standin/ProcedureList.h, which the stand-ins declare themselves
// from): per library a table of slots in the list's order, the procedures'
// names and their types. A wrapper then only says how it calls its
// procedure:
//
//   enum Slot { TAVIX_STANDIN_WINUSB_PROCEDURES(TAVIX_PROCEDURE_SLOT) slotCount };
//   const char* const procedureNames[slotCount] = {TAVIX_STANDIN_WINUSB_PROCEDURES(TAVIX_PROCEDURE_NAME)};
//   TAVIX_STANDIN_WINUSB_PROCEDURES(TAVIX_PROCEDURE_TYPE)
//   ...
//   WinUsb_FreeProcedure free;
//   if ((found = calls.getProc(WinUsb_FreeSlot, free)) != LibraryCalls::CallOk) return found;
#pragma once

#include "standin/ProcedureList.h"
#include "system/LibraryCalls.h"

#define TAVIX_PROCEDURE_SLOT(result, name, parameters) name##Slot,
#define TAVIX_PROCEDURE_NAME(result, name, parameters) #name,
#define TAVIX_PROCEDURE_TYPE(result, name, parameters) typedef result(WINAPI* name##Procedure) parameters;

namespace TAVIXSystem {

// A procedure's BOOL result as the wrappers report it.
inline LibraryCalls::LibraryCallResult outcome(BOOL succeeded) {
    return succeeded ? LibraryCalls::CallOk : LibraryCalls::CallFailed;
}

} // namespace TAVIXSystem
