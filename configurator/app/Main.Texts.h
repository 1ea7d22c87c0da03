/*
 * Holds every user-visible text as a C string constant, grouped by the screen that shows it. Texts
 * with numbered placeholders %1 to %3 are templates, and their values come from the code that
 * shows them. Arrays hold one text per navigation entry or module.
 */
#pragma once

// The program's own texts, shown as they are.

namespace texts {
// main sets this as the application name.
inline constexpr const char* kAppTitle = "Vestamor Plenaroom";
inline constexpr const char* kProduct = "Plenaroom";
inline constexpr const char* kVersionLabel = "V.01.0";
// kConnectedTo reads as a prefix; kConnected and kNotConnected are the two connection states.
inline constexpr const char* kConnectedTo = "Connected to";
inline constexpr const char* kNotConnected = "Not connected";
inline constexpr const char* kConnected = "Connected";
inline constexpr const char* kStatus = "Status";
inline constexpr const char* kVersion = "Version";
inline constexpr const char* kNote = "Note";
inline constexpr const char* kBack = "Back";
inline constexpr const char* kNext = "Next";

// An ampersand marks the next letter as the menu's keyboard mnemonic, so "A&bout" gives b; the
// ampersand itself is not shown.
inline constexpr const char* kMenuFile = "&File";
inline constexpr const char* kMenuExit = "&Exit";
inline constexpr const char* kMenuConnection = "&Connection";
inline constexpr const char* kMenuLoad = "&Load Configuration from Server";
inline constexpr const char* kMenuHelp = "&Help";
inline constexpr const char* kMenuAbout = "A&bout";

// Title and question of the load prompt; kLoadText asks without warning about lost edits, unlike
// kReloadText further below.
inline constexpr const char* kLoadTitle = "Load current configuration from server";
inline constexpr const char* kLoadText =
    "Would you like to load the configuration from the server now?";
inline constexpr const char* kCloseText =
    "The configuration data has been changed and not transferred. Do you want to close the "
    "application and discard the changes?";

// Five entries, with the overview first and the service last.
inline constexpr const char* kNaviCaptions[5] = {"Overview", "Exchange", "Room displays", "Mapping",
                                                 "Service"};
// One description per caption, at the same index.
inline constexpr const char* kNaviDescriptions[5] = {
    "The overview shows you general project information and further information",
    "Configure Exchange access and the desired mailboxes here",
    "Configure your available displays here",
    "Create the link between the Exchange mailboxes and your displays here",
    "Update the service here by transferring your settings"};

// Overview.
inline constexpr const char* kOverviewTitle = "Configuration";
// The three paragraphs of the overview screen, which kOverviewCounts follows.
inline constexpr const char* kOverview1 =
    "Welcome to the Vestamor PLENAROOM configurator. With this tool, you can set up your "
    "Exchange connection and configure the desired Exchange resources.";
inline constexpr const char* kOverview2 =
    "Set up your room displays and create all the displays you want to connect with your "
    "Exchange resources.";
inline constexpr const char* kOverview3 =
    "After connecting all room displays to Exchange resources, you can activate the "
    "configuration and display the appointments booked in Exchange on your room displays.";
// %1 counts resources, %2 room displays and %3 links, in the sentence's own order.
inline constexpr const char* kOverviewCounts =
    "Currently, you have set up %1 Exchange resource(s), created %2 room display(s), and "
    "activated a total of %3 link(s).";

// Service screen.
inline constexpr const char* kServiceTitle = "Service";
inline constexpr const char* kServiceText =
    "You can transfer your changes to the PLENAROOM service. To activate the new "
    "configuration, the service will be restarted.";
inline constexpr const char* kColModule = "Module";
inline constexpr const char* kColStatus = "Status";
// Four module names, with kModified and kNotModified as the two status texts.
inline constexpr const char* kModules[4] = {"Websocket", "Room displays", "Exchange", "Mailboxes"};
inline constexpr const char* kModified = "Modified";
inline constexpr const char* kNotModified = "Not modified";
inline constexpr const char* kTransfer = "Transfer configuration";
inline constexpr const char* kRestart = "Restart Service";
// kNotChanged and kUnreachable both report that nothing was transferred, each for a different
// cause.
inline constexpr const char* kNotChanged =
    "The configuration has not been changed and therefore was not transferred.";
// Ends in a dash and a space, so a title text can follow it directly.
inline constexpr const char* kRestartTitlePrefix = "Tandemia - ";
inline constexpr const char* kRestartText =
    "Do you want to restart the service now? This will apply the modified configuration.";
inline constexpr const char* kUnreachable =
    "The service cannot be reached; nothing was transferred.";

// Wait dialog.
inline constexpr const char* kWaitCaption = "Connecting to Service";
inline constexpr const char* kWaitText = "The service is restarting. Waiting for a connection...";
inline constexpr const char* kCancel = "Cancel";

// Error screen.
inline constexpr const char* kErrorOccurred = "An error occurred.";
inline constexpr const char* kErrorNotAccessible = "The PLENAROOM service is not accessible.";
inline constexpr const char* kErrorMakeSure = "Please make sure the service is running.";
// %1 is a number of seconds; kErrorCountdownOne is the singular wording for one second.
inline constexpr const char* kErrorCountdown = "A connection attempt will be made in %1 seconds";
inline constexpr const char* kErrorCountdownOne = "A connection attempt will be made in 1 second";
// %1 sits inside square brackets in the shown text.
inline constexpr const char* kErrorLink = "Connect to [%1] now";

// About.
inline constexpr const char* kAboutCaption = "About...";
inline constexpr const char* kOk = "OK";

// Loading and transferring the configuration.
inline constexpr const char* kReloadText =
    "The configuration data has been changed and not transferred. Do you want to load the "
    "configuration from the server and discard the changes?";
inline constexpr const char* kUnreadableDocument =
    "The configuration received from the service could not be read; the previous data is kept.";

// %1 is the list of ignored mailboxes; the text ends by stating that nothing was sent.
inline constexpr const char* kServiceDrops =
    "The service would ignore these mailboxes because an earlier mailbox has the same "
    "address: %1. Nothing was transferred.";

// %1 lists the ignored displays; the kDrop texts below are short reasons, and kDropRepeatedBy is
// the pattern for a repeat.
inline constexpr const char* kServiceDropsDisplays =
    "The service would ignore these displays: %1. Nothing was transferred.";
inline constexpr const char* kDropNoAddress = "no address";
inline constexpr const char* kDropNoKey = "no key";
inline constexpr const char* kDropNoStationId = "no station id";
inline constexpr const char* kDropAddressRepeated = "address repeated";
inline constexpr const char* kDropKeyRepeated = "key repeated";
// A repeated address or key and the two displays that share it.
inline constexpr const char* kDropRepeatedBy = "%1: %2 and %3";
inline constexpr const char* kTransferWaiting = "Transferring the configuration to the service...";

// %1 names a document, as kDocumentPrimary or kDocumentStations do, and %2 follows after the
// colon.
inline constexpr const char* kDocumentRefused = "The service did not take the %1: %2";
// Each name adds the document's identifier in parentheses.
inline constexpr const char* kDocumentPrimary = "Exchange configuration (CONFIG/PRIMARY)";
inline constexpr const char* kDocumentStations = "room displays (CONFIG/STATIONS)";
}  // namespace texts
