// SPDX-License-Identifier: Apache-2.0
// Stands in for the plotting library when the program was built without it
// (scripts/install-deps.sh web installs it); the panel then says so.
window.uPlot = null;
