/*
 * Adds the script's faults to the register, then installs a responder that asks the fixed answers
 * before the model for each request.
 */
#include "tools/ecrsim/responder.h"

#include <algorithm>

namespace ecrsim {

void ServeWithModel(VirtualRegister& reg, const Script& script, ScriptedAnswers& answers,
                    RegisterModel& model) {
    for (const Fault& f : script.faults) reg.AddFault(f);
    reg.SetResponder([&reg, &answers, &model](const Request& request) {
        const auto& taken = reg.Requests();  // this request is already among them
        // Both counts include the current request and so start at 1: a third request that is the
        // second of its code gives 3 and 2.
        const auto ofCommand = static_cast<std::size_t>(std::count_if(
            taken.begin(), taken.end(), [&](const Request& r) { return r.cmd == request.cmd; }));
        const auto fixed = answers.Take(taken.size(), ofCommand, request.cmd);
        Reply reply;
        if (fixed.data)
            reply.data = *fixed.data;
        else
            reply = model.Respond(request);
        if (fixed.status) reply.status = *fixed.status;
        if (fixed.prefix) reply.prefix = *fixed.prefix;
        return reply;
    });
}

}  // namespace ecrsim
