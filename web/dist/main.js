// A placeholder until the web interface arrives: shows the last router poll snapshot.
const state = document.getElementById("state");
const snapshot = document.getElementById("snapshot");

window.quorlane.listen("router-poll-snapshot", ({ payload }) => {
  const status = payload && payload.status;
  state.textContent = status ? `${status.state} (revision ${payload.revision})` : `revision ${payload && payload.revision}`;
  snapshot.textContent = JSON.stringify(payload, null, 2);
  document.body.dataset.revision = String(payload && payload.revision);
});
