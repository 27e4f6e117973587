// The clip library's shared tables: maps by the game's code name and the name players know.
// Pure: no DOM, no IPC.

// [code name, name, map id]
const MAPS = [
  ['Infinity', 'Abyss', '224b0a95-48b9-f703-1bd8-67aca101a61f'],
  ['Ascent', 'Ascent', '7eaecc1b-4337-bbf6-6ab9-04b8f06b3319'],
  ['NPEV2', 'Basic Training', '1f10dab3-4294-3827-fa35-c2aa00213cf3'],
  ['Duality', 'Bind', '2c9d57ec-4431-9c5e-2939-8f9ef6dd5cba'],
  ['Foxtrot', 'Breeze', '2fb9a4fd-47b8-4e7d-a969-74b4046ebd53'],
  ['Rook', 'Corrode', '1c18ab1f-420d-0d8b-71d0-77ad3c439115'],
  ['HURM_Alley', 'District', '690b3ed2-4dff-945b-8223-6da834e30d24'],
  ['HURM_Helix', 'Drift', '2c09d728-42d5-30d8-43dc-96a05cc7ee9d'],
  ['Canyon', 'Fracture', 'b529448b-4d60-346e-e89e-00a4c527a405'],
  ['HURM_HighTide', 'Glitch', 'd6336a5a-428f-c591-98db-c8a291159134'],
  ['Triad', 'Haven', '2bee0dc9-4ffe-519b-1cbd-7fbe763a6047'],
  ['Port', 'Icebox', 'e2ad5c54-4114-a870-9641-8ea21279579a'],
  ['HURM_Bowl', 'Kasbah', '12452a9d-48c3-0b02-e7eb-0381c3520404'],
  ['Jam', 'Lotus', '2fe4ed3a-450a-948b-6d6b-e89a78e680a9'],
  ['Pitt', 'Pearl', 'fd267378-4d1d-484f-ff52-77821ed10dc2'],
  ['HURM_Yard', 'Piazza', 'de28aa9b-4cbe-1003-320e-6cb3ec309557'],
  ['Bonsai', 'Split', 'd960549e-485c-e861-8d71-aa9d1aed12a2'],
  ['Plummet', 'Summit', '756da597-416b-c0f2-f47b-afbdf28670bc'],
  ['Juliett', 'Sunset', '92584fbe-486a-b1b2-9faa-39b0f486b498'],
  ['Range', 'The Range', 'ee613ee9-28b7-4beb-9666-08db13bb2244'],
];

// A map by code name or name, without regard to case: {name, uuid}; an unknown text is its own
// name without an id; an empty value is none.
export function mapByAny(text) {
  if (text === null || text === undefined || text === '') return null;
  const t = String(text).toLowerCase();
  const row = MAPS.find(([code, name]) => code.toLowerCase() === t || name.toLowerCase() === t);
  return row ? { name: row[1], uuid: row[2] } : { name: String(text), uuid: null };
}

const QUEUES = {
  competitive: 'Competitive',
  unrated: 'Unrated',
  swiftplay: 'Swiftplay',
  deathmatch: 'Deathmatch',
  spikerush: 'Spike Rush',
  premier: 'Premier',
  hurm: 'Team Deathmatch',
  ggteam: 'Escalation',
};

// A queue id as players know it; an unknown id with its first letter upper-cased.
export function queueName(id) {
  if (!id) return '';
  const q = String(id);
  return Object.hasOwn(QUEUES, q) ? QUEUES[q] : q.charAt(0).toUpperCase() + q.slice(1);
}
