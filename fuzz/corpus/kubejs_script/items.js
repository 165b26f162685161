// priority: 5
const metals = ['iron', 'gold']
StartupEvents.registry('item', event => {
  event.create('steel_gear').displayName('Steel Gear').texture(`kubejs:item/${'g'}`)
  metals.forEach(m => event.create(m + '_plate'))
  if (/^a\/[b]/i.test('x')) event.create("pack:odd_one").displayName(Text.of('Odd').gold())
})
