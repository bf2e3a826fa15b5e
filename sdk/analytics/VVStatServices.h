#pragma once

// Plugs the SDK's own parts into the record store and the scheduler: the imprint reader,
// the crash handlers, the envelope builder, the upload worker and the send gate, and opens
// the journal (recovering what ended processes left). Called by VVStat::startWithAppkey;
// tests of single parts leave it out and plug in what they need.
//
// Thread-safety: any thread; the gate is installed on the main thread.

void VVStatInstallServices();
