// A clock that ticks every second.
const time = document.getElementById('time');
const date = document.getElementById('date');

function tick() {
  const now = new Date();
  time.textContent = now.toLocaleTimeString();
  date.textContent = now.toLocaleDateString(undefined, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' });
}

tick();
setInterval(tick, 1000);
